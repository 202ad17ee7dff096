#pragma once
// Diagnostics with subsystem = application id, one category per area and
// os_log-style format strings: "%{public}s" arguments are printed, "%{private}s"
// ones are replaced by "<private>" unless VANTOREL_LOG_PRIVATE=1.
//
// Each category is a QLoggingCategory named after the application id
// ("app.vantorel.Vantorel.PeecMCP"), so QT_LOGGING_RULES filters it.
//
// Destination: the systemd journal when its socket answers, otherwise standard
// error. On standard error only errors are printed unless VANTOREL_LOG_LEVEL
// is "info" or "debug", so command-line output stays clean.
#include <QLoggingCategory>
#include <QString>
#include <QStringList>
#include <functional>
#include <initializer_list>

namespace vantorel {

enum class LogLevel { Debug, Info, Error };

namespace LogCategory {
inline const QString Anthropic = QStringLiteral("Anthropic");
inline const QString Chat = QStringLiteral("Chat");
inline const QString PeecMCP = QStringLiteral("PeecMCP");
inline const QString PeecOAuth = QStringLiteral("PeecOAuth");
inline const QString Scheduler = QStringLiteral("Scheduler");
inline const QString Store = QStringLiteral("Store");
inline const QString OnDevice = QStringLiteral("OnDevice");
inline const QString App = QStringLiteral("App");
} // namespace LogCategory

// The QLoggingCategory of a category name; names outside LogCategory share
// the application's own category. Never destroyed, so logging stays safe
// while the process exits.
const QLoggingCategory &loggingCategory(const QString &category);

struct LogRecord {
    LogLevel level;
    QString category;
    QString format;  // the format string as written
    QString message; // the rendered text, private arguments withheld
};

// Renders `format` with `args` in order; private placeholders give "<private>"
// unless `showPrivate`.
QString renderLogMessage(const QString &format, const QStringList &args, bool showPrivate);

void logMessage(LogLevel level, const QString &category, const QString &format, const QStringList &args = {});
inline void logDebug(const QString &category, const QString &format, const QStringList &args = {})
{
    logMessage(LogLevel::Debug, category, format, args);
}
inline void logInfo(const QString &category, const QString &format, const QStringList &args = {})
{
    logMessage(LogLevel::Info, category, format, args);
}
inline void logError(const QString &category, const QString &format, const QStringList &args = {})
{
    logMessage(LogLevel::Error, category, format, args);
}

// Tests observe what was logged through a sink; it receives every record
// (already rendered with private arguments withheld) in addition to the
// normal destination. Pass nullptr to remove it.
using LogSink = std::function<void(const LogRecord &)>;
void setLogSink(LogSink sink);

} // namespace vantorel
