#include "app/shell/session_platform.h"

#include "app/shell/layer_shell/layer_surface_request.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QList>

#include <wayland-client.h>

#include <algorithm>
#include <cstring>

namespace vantorel {
namespace {

bool isWayland(const QByteArray &platform)
{
    // A list ("wayland;xcb") is tried in order: its first entry is what runs.
    return platform.split(';').constFirst().trimmed().startsWith("wayland");
}

struct Probe {
    CompositorOffer offer;
    QList<wl_seat *> seats;
};

void onSeatCapabilities(void *data, wl_seat *, uint32_t capabilities)
{
    if (capabilities & WL_SEAT_CAPABILITY_KEYBOARD)
        static_cast<Probe *>(data)->offer.keyboard = true;
}

void onSeatName(void *, wl_seat *, const char *) {}

const wl_seat_listener kSeatListener = {onSeatCapabilities, onSeatName};

void onGlobal(void *data, wl_registry *registry, uint32_t name, const char *interface, uint32_t version)
{
    auto *probe = static_cast<Probe *>(data);
    if (std::strcmp(interface, "zwlr_layer_shell_v1") == 0)
        probe->offer.layerShell = true;
    if (std::strcmp(interface, wl_seat_interface.name) != 0)
        return;
    auto *seat = static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 2u)));
    wl_seat_add_listener(seat, &kSeatListener, data);
    probe->seats.append(seat);
}

void onGlobalRemove(void *, wl_registry *, uint32_t) {}

const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

} // namespace

SessionEnvironment currentSessionEnvironment()
{
    SessionEnvironment environment{qgetenv("QT_QPA_PLATFORM"), qgetenv("DISPLAY"), qgetenv("WAYLAND_DISPLAY")};
    if (environment.qpaPlatform.trimmed().isEmpty() && !environment.display.isEmpty() &&
        !environment.waylandDisplay.isEmpty())
        environment.compositor = probeCompositor();
    return environment;
}

PlatformChoice choosePlatform(const SessionEnvironment &environment)
{
    if (!environment.qpaPlatform.trimmed().isEmpty())
        return {
            environment.qpaPlatform,
            QStringLiteral("QT_QPA_PLATFORM=%1 set by the user").arg(QString::fromLocal8Bit(environment.qpaPlatform))};
    if (!environment.waylandDisplay.isEmpty() && environment.compositor && environment.compositor->layerShell)
        return {"wayland",
                QStringLiteral("Wayland session at %1 whose compositor offers the layer shell: native "
                               "Wayland, the popover beside the panel (QT_QPA_PLATFORM=xcb for X11)")
                    .arg(QString::fromLocal8Bit(environment.waylandDisplay)),
                environment.compositor};
    if (!environment.display.isEmpty() && !environment.waylandDisplay.isEmpty())
        return {"xcb", QStringLiteral("Wayland session with XWayland at %1: X11, so the popover opens beside the "
                                      "panel (QT_QPA_PLATFORM=wayland for native Wayland)")
                           .arg(QString::fromLocal8Bit(environment.display))};
    if (!environment.display.isEmpty())
        return {"xcb", QStringLiteral("X11 session at %1").arg(QString::fromLocal8Bit(environment.display))};
    if (!environment.waylandDisplay.isEmpty())
        return {"wayland", QStringLiteral("Wayland session at %1 without XWayland: native Wayland")
                               .arg(QString::fromLocal8Bit(environment.waylandDisplay))};
    return {};
}

std::optional<CompositorOffer> probeCompositor()
{
    wl_display *display = wl_display_connect(nullptr);
    if (!display)
        return std::nullopt;
    Probe probe;
    wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, &probe);
    // The first round trip lists the globals, the second brings the seats' capabilities.
    const bool answered = wl_display_roundtrip(display) >= 0 && wl_display_roundtrip(display) >= 0;
    // Proxies outlive the connection unless destroyed first.
    for (wl_seat *seat : std::as_const(probe.seats))
        wl_seat_destroy(seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    if (!answered)
        return std::nullopt;
    return probe.offer;
}

QString applyPlatformChoice(const PlatformChoice &choice, const QString &executable)
{
    QString said = QStringLiteral("platform %1: %2").arg(QString::fromLocal8Bit(choice.platform), choice.reason);
    qputenv("QT_QPA_PLATFORM", choice.platform);
    // Qt 6.4's Wayland input context dereferences the seat's keyboard input
    // as soon as a text field is made; without a keyboard there is none and
    // the tray would crash loading the popover. No keyboard, no input
    // method: the client-side "none" context keeps the protocol's away.
    if (!isWayland(choice.platform))
        return said;
    const std::optional<CompositorOffer> offer = choice.compositor ? choice.compositor : probeCompositor();
    if (qEnvironmentVariableIsEmpty("QT_IM_MODULE") && offer && !offer->keyboard) {
        qputenv("QT_IM_MODULE", "none");
        said += QStringLiteral("; the compositor offers no keyboard, so no input method");
    }
    // Qt picks its shell integration at the first window. Ours makes the
    // popover a layer surface and hands every other window to xdg-shell; it
    // declines where the compositor has no layer shell, and then xdg-shell,
    // next in the list, is used. A child process that inherits the list but
    // not the plugin path falls through to xdg-shell just the same (the
    // module takes the variable back once Qt has read it).
    if (qEnvironmentVariableIsEmpty("QT_WAYLAND_SHELL_INTEGRATION")) {
        QCoreApplication::addLibraryPath(QFileInfo(executable).absolutePath() + QStringLiteral("/plugins"));
        qputenv("QT_WAYLAND_SHELL_INTEGRATION", kOfferedShells);
        if (offer && offer->layerShell)
            said += QStringLiteral("; the layer shell places the popover");
    }
    return said;
}

} // namespace vantorel
