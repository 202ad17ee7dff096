#pragma once
// Talking to the running tray from another vantorel process, over the per-user
// channel named after the application id.
#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>

namespace vantorel {

// The channel the tray listens on.
QString trayChannelName();
// Whether a tray instance answers.
bool trayIsRunning();
// Asks a running tray instance to show its popover; false when none runs.
bool activateRunningInstance();
// Claims the tray's place for this process, atomically (a lock held until the
// process ends): false when another tray holds it, also one still starting.
// Claimed before anything else is opened, so that of two trays started
// together one goes on and the other hands over to it.
bool claimTrayInstance();
// For the loser of the claim: shows the winner's popover once it listens
// (waits up to `timeoutMs` for it to come up).
bool activateStartingInstance(int timeoutMs);
// Sends a request to the running tray instance; nullopt when none runs.
// `answerWait` is how long the tray may take to answer (a sign-in it runs
// waits for the browser).
std::optional<QByteArray> askRunningInstance(const QByteArray &request,
                                             std::chrono::milliseconds answerWait = std::chrono::seconds(5));

} // namespace vantorel
