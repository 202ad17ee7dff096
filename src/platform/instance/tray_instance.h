#pragma once
// Talking to the running tray from another vantorel process, over the per-user
// channel named after the application id.
#include <QByteArray>
#include <QString>

#include <optional>

namespace vantorel {

// The channel the tray listens on.
QString trayChannelName();
// Asks a running tray instance to show its popover; false when none runs.
bool activateRunningInstance();
// Sends a request to the running tray instance; nullopt when none runs.
std::optional<QByteArray> askRunningInstance(const QByteArray &request);

} // namespace vantorel
