#pragma once
// What the shell asks of the layer-shell module for one window, as dynamic
// properties of the QWindow: read when its surface is made and again when
// they change. A window without them gets an ordinary xdg-shell surface.
namespace vantorel {

// int: the Qt::Edges the window clings to.
inline constexpr char kLayerAnchorsProperty[] = "vantorelLayerAnchors";
// QMargins: its distance from each of those edges, in logical pixels.
inline constexpr char kLayerMarginsProperty[] = "vantorelLayerMargins";

// What the tray offers Qt as QT_WAYLAND_SHELL_INTEGRATION: this module,
// and xdg-shell where it declines.
inline constexpr char kOfferedShells[] = "vantorel-layer-shell;xdg-shell";

} // namespace vantorel
