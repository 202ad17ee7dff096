#pragma once
// Which Qt platform the tray runs on, decided before the application object
// is made, and what the chosen platform needs from the environment.
#include <QByteArray>
#include <QString>

#include <optional>

namespace vantorel {

struct CompositorOffer {
    bool keyboard = false;   // a seat with a keyboard
    bool layerShell = false; // zwlr_layer_shell_v1
};

struct SessionEnvironment {
    QByteArray qpaPlatform;    // QT_QPA_PLATFORM as the user set it
    QByteArray display;        // DISPLAY
    QByteArray waylandDisplay; // WAYLAND_DISPLAY
    // What the compositor offers (the layer shell places the popover on
    // native Wayland); asked only where XWayland is the other choice.
    std::optional<CompositorOffer> compositor;
};

struct PlatformChoice {
    QByteArray platform; // for QT_QPA_PLATFORM; empty when no session can be opened
    QString reason;      // one line for the log
    // What the compositor offers, when the choice already asked it.
    std::optional<CompositorOffer> compositor;
};

// The user's QT_QPA_PLATFORM wins, whatever it is (offscreen needs no
// display). Otherwise native Wayland where the compositor offers the layer
// shell, X11 where an X server is reachable (on a Wayland session that is
// XWayland, where the popover can be placed beside the panel), native
// Wayland where only a compositor is.
PlatformChoice choosePlatform(const SessionEnvironment &environment);

SessionEnvironment currentSessionEnvironment();

// What the compositor named by WAYLAND_DISPLAY offers, asked over a
// connection of our own; nullopt when it cannot be reached.
std::optional<CompositorOffer> probeCompositor();

// Sets QT_QPA_PLATFORM as chosen, works around what the platform cannot
// survive and, on Wayland, offers Qt the popover's layer-shell integration
// (from plugins/ beside `executable`); returns what the log should say.
QString applyPlatformChoice(const PlatformChoice &choice, const QString &executable);

} // namespace vantorel
