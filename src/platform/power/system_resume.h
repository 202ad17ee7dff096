#pragma once
// Waking from sleep, as logind announces it on the system bus.
#include <QDBusConnection>
#include <QObject>

#include <functional>

namespace vantorel {

// Calls `onResume` each time the machine wakes, for as long as `context`
// lives. False when the bus refused the match (no bus, no logind).
bool onSystemResume(const QDBusConnection &bus, QObject *context, std::function<void()> onResume);

} // namespace vantorel
