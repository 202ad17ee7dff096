#pragma once
// Store requests from the command line: answered by the running tray, which
// holds the store (so its open windows follow at once), or here against the
// store file when no tray runs.
#include <QJsonObject>

namespace vantorel {
class AppContext;
}

namespace vantorel::cli {

// The answer, {"ok": true, ...} or {"ok": false, "error": text}.
// `viaTray` tells who answered. Routines run only where the scheduler of
// `context` can reach them (`withScheduler`).
QJsonObject storeRequest(AppContext &context, const QJsonObject &request, bool *viaTray = nullptr,
                         bool withScheduler = false);

// The error text of a failed answer.
QString answerError(const QJsonObject &answer);

} // namespace vantorel::cli
