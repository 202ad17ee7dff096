#include "app/shell/session_platform.h"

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

struct SeatProbe {
    bool keyboard = false;
    QList<wl_seat *> seats;
};

void onSeatCapabilities(void *data, wl_seat *, uint32_t capabilities)
{
    if (capabilities & WL_SEAT_CAPABILITY_KEYBOARD)
        static_cast<SeatProbe *>(data)->keyboard = true;
}

void onSeatName(void *, wl_seat *, const char *) {}

const wl_seat_listener kSeatListener = {onSeatCapabilities, onSeatName};

void onGlobal(void *data, wl_registry *registry, uint32_t name, const char *interface, uint32_t version)
{
    if (std::strcmp(interface, wl_seat_interface.name) != 0)
        return;
    auto *seat = static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 2u)));
    wl_seat_add_listener(seat, &kSeatListener, data);
    static_cast<SeatProbe *>(data)->seats.append(seat);
}

void onGlobalRemove(void *, wl_registry *, uint32_t) {}

const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

} // namespace

SessionEnvironment currentSessionEnvironment()
{
    return {qgetenv("QT_QPA_PLATFORM"), qgetenv("DISPLAY"), qgetenv("WAYLAND_DISPLAY")};
}

PlatformChoice choosePlatform(const SessionEnvironment &environment)
{
    if (!environment.qpaPlatform.trimmed().isEmpty())
        return {
            environment.qpaPlatform,
            QStringLiteral("QT_QPA_PLATFORM=%1 set by the user").arg(QString::fromLocal8Bit(environment.qpaPlatform))};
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

std::optional<bool> waylandSeatHasKeyboard()
{
    wl_display *display = wl_display_connect(nullptr);
    if (!display)
        return std::nullopt;
    SeatProbe probe;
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
    return probe.keyboard;
}

QString applyPlatformChoice(const PlatformChoice &choice)
{
    QString said = QStringLiteral("platform %1: %2").arg(QString::fromLocal8Bit(choice.platform), choice.reason);
    qputenv("QT_QPA_PLATFORM", choice.platform);
    // Qt 6.4's Wayland input context dereferences the seat's keyboard input
    // as soon as a text field is made; without a keyboard there is none and
    // the tray would crash loading the popover. No keyboard, no input
    // method: the client-side "none" context keeps the protocol's away.
    if (isWayland(choice.platform) && qEnvironmentVariableIsEmpty("QT_IM_MODULE") &&
        waylandSeatHasKeyboard() == false) {
        qputenv("QT_IM_MODULE", "none");
        said += QStringLiteral("; the compositor offers no keyboard, so no input method");
    }
    return said;
}

} // namespace vantorel
