#pragma once
// Store requests from the command line: answered by the running tray, which
// holds the store (so its open windows follow at once), or here against the
// store file when no tray runs.
#include <QByteArray>
#include <QJsonObject>

#include <chrono>
#include <optional>

namespace vantorel {
class AppContext;
}

namespace vantorel::cli {

// The answer, {"ok": true, ...} or {"ok": false, "error": text}.
// `viaTray` tells who answered. Routines run only where the scheduler of
// `context` can reach them (`withScheduler`).
QJsonObject storeRequest(AppContext &context, const QJsonObject &request, bool *viaTray = nullptr,
                         bool withScheduler = false);

// A JSON request "NAME ARGUMENT" to the running tray: its answer, or nullopt
// when no tray runs or it does not take this request (an older one); an
// answer that is not JSON is a failure with its own text.
std::optional<QJsonObject> askTray(const QByteArray &line,
                                   std::chrono::milliseconds answerWait = std::chrono::seconds(5));

// The name of the settings requests the tray answers: {"set": KEY, "value":
// TEXT}, {"unset": KEY} or {"policy": TOOL, "value": "allow"|"ask"|"block"}.
inline constexpr const char kSettingsRequestName[] = "settings";
// Hands a checked settings change to the running tray, which applies it with
// its own objects so its windows follow. False when no tray takes it: the
// caller writes it itself.
bool changeSettingsThroughTray(const QJsonObject &change);

// The error text of a failed answer.
QString answerError(const QJsonObject &answer);

} // namespace vantorel::cli
