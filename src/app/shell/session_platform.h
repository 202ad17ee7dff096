#pragma once
// Which Qt platform the tray runs on, decided before the application object
// is made, and what the chosen platform needs from the environment.
#include <QByteArray>
#include <QString>

#include <optional>

namespace vantorel {

struct SessionEnvironment {
    QByteArray qpaPlatform;    // QT_QPA_PLATFORM as the user set it
    QByteArray display;        // DISPLAY
    QByteArray waylandDisplay; // WAYLAND_DISPLAY
};

struct PlatformChoice {
    QByteArray platform; // for QT_QPA_PLATFORM; empty when no session can be opened
    QString reason;      // one line for the log
};

// The user's QT_QPA_PLATFORM wins, whatever it is (offscreen needs no
// display). Otherwise X11 where an X server is reachable (on a Wayland
// session that is XWayland, where the popover can be placed beside the
// panel), native Wayland where only a compositor is.
PlatformChoice choosePlatform(const SessionEnvironment &environment);

SessionEnvironment currentSessionEnvironment();

// Whether the compositor named by WAYLAND_DISPLAY offers a seat with a
// keyboard, asked over a connection of our own; nullopt when it cannot be
// reached.
std::optional<bool> waylandSeatHasKeyboard();

// Sets QT_QPA_PLATFORM as chosen and works around what the platform cannot
// survive; returns what the log should say.
QString applyPlatformChoice(const PlatformChoice &choice);

} // namespace vantorel
