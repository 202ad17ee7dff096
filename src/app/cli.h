#pragma once
// The command-line subcommands of the vantorel executable.
#include <QStringList>

#include <cstdio>

namespace vantorel::cli {

// Exit statuses.
inline constexpr int kOk = 0;
inline constexpr int kFailure = 1;
inline constexpr int kUsage = 2;

QString usageText();

// Runs the subcommand named by args[0] inside a QCoreApplication that the
// caller created; returns the exit status.
int run(const QStringList &args);

} // namespace vantorel::cli
