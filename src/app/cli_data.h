#pragma once
// The Peec AI data commands: projects, tools, report, actions.
#include <QStringList>

namespace vantorel::cli {
// Returns -1 when `command` is not a data command.
int runDataCommand(const QString &command, const QStringList &args);
} // namespace vantorel::cli
