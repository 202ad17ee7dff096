#pragma once
// The command-line subcommands of the vantorel executable.
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>

#include <cstdio>

namespace vantorel::cli {

// Exit statuses.
inline constexpr int kOk = 0;
inline constexpr int kFailure = 1;
inline constexpr int kUsage = 2;

QString usageText();

// Shared by the subcommands.
void writeOut(const QString &text);
void writeError(const QString &text);
// Prints the message and the usage on standard error; returns kUsage.
int usageError(const QString &message);
// Runs an asynchronous command inside the event loop and returns its status.
int runAsync(std::function<QCoro::Task<int>()> command);

// Runs the subcommand named by args[0] inside a QCoreApplication that the
// caller created; returns the exit status.
int run(const QStringList &args);

} // namespace vantorel::cli
