#pragma once
// The chat commands: ask, and the tool policies.
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace vantorel::cli {
// A turn through the turn controller with no chat thread (the tray's history
// is never written): exit 0, 1 on a failed answer, 3 when the model is unavailable.
QCoro::Task<int> askCommand(QString prompt);
int policyCommand(const QStringList &args);
} // namespace vantorel::cli
