/*
 * Turns a format string with privacy markers into text and delivers it as one log record. A record
 * must first pass the filter of its Qt category, then goes to the sink if one is set, then to the
 * systemd journal, and to standard error when the journal did not take it. The journal socket and
 * most environment settings are kept in function statics after their first use.
 */
#include "platform/log/log.h"

#include "platform/app_id.h"

#include <QDateTime>
#include <QHash>

#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vantorel {
namespace {

// Never destroyed: a store that saves while the process exits still logs.
LogSink &sink()
{
    static LogSink *s = new LogSink;
    return *s;
}

// Read once; a later change of the variable has no effect. Anything but exactly "1" keeps private
// arguments hidden.
bool showPrivateArguments()
{
    static const bool show = qEnvironmentVariable("VANTOREL_LOG_PRIVATE") == QLatin1String("1");
    return show;
}

int journalPriority(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug:
        return 7;
    case LogLevel::Info:
        return 6;
    case LogLevel::Error:
        return 3;
    }
    return 6;
}

void appendField(QByteArray &datagram, const char *name, const QByteArray &value)
{
    datagram.append(name);
    if (value.contains('\n')) {
        // Binary-safe form of the native journal protocol.
        datagram.append('\n');
        // The length goes out as eight bytes, lowest first: 300 bytes give 2c 01 and six zero
        // bytes. The reader needs it to find the end, since the value itself holds newlines.
        const quint64 size = quint64(value.size());
        for (int i = 0; i < 8; ++i)
            datagram.append(char((size >> (8 * i)) & 0xff));
        datagram.append(value);
        datagram.append('\n');
    } else {
        datagram.append('=');
        datagram.append(value);
        datagram.append('\n');
    }
}

// Sends one entry over the journal's native socket; false when no journal answers.
bool sendToJournal(const LogRecord &record)
{
    if (qEnvironmentVariableIsSet("VANTOREL_LOG_STDERR"))
        return false;
    static int fd = -1;
    static bool unavailable = false;
    if (unavailable)
        return false;
    if (fd < 0) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            unavailable = true;
            return false;
        }
    }
    QByteArray datagram;
    appendField(datagram, "MESSAGE", record.message.toUtf8());
    appendField(datagram, "PRIORITY", QByteArray::number(journalPriority(record.level)));
    appendField(datagram, "SYSLOG_IDENTIFIER", QByteArrayLiteral("vantorel"));
    appendField(datagram, "VANTOREL_SUBSYSTEM", QByteArray(kAppId));
    appendField(datagram, "VANTOREL_CATEGORY", record.category.toUtf8());

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static const char path[] = "/run/systemd/journal/socket";
    std::memcpy(address.sun_path, path, sizeof(path));
    const auto sent = ::sendto(fd, datagram.constData(), size_t(datagram.size()), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr *>(&address), sizeof(address));
    if (sent < 0) {
        // One failed send switches the journal off for the rest of the process: this record and
        // later ones take the stderr path without another attempt.
        unavailable = true;
        ::close(fd);
        fd = -1;
        return false;
    }
    return true;
}

LogLevel stderrThreshold()
{
    static const LogLevel threshold = [] {
        const QString level = qEnvironmentVariable("VANTOREL_LOG_LEVEL").toLower();
        if (level == QLatin1String("debug"))
            return LogLevel::Debug;
        if (level == QLatin1String("info"))
            return LogLevel::Info;
        // Unset or unknown names give the quietest setting.
        return LogLevel::Error;
    }();
    return threshold;
}

const char *levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug:
        return "debug";
    case LogLevel::Info:
        return "info";
    case LogLevel::Error:
        return "error";
    }
    return "info";
}

} // namespace

QString renderLogMessage(const QString &format, const QStringList &args, bool showPrivate)
{
    // %{public}s, %{private}@, %{public}ld ... : a privacy marker and a
    // conversion. Scanned by hand, with no static object: the last save of a
    // store runs this while static objects are being destroyed.
    const QLatin1String publicMarker("%{public}");
    const QLatin1String privateMarker("%{private}");
    const auto isConversion = [](QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'@'; };
    QString out;
    qsizetype position = 0;
    qsizetype argIndex = 0;
    // For "a %{public}s b" the marker is found at i = 2 and spans 9 characters, and the conversion
    // at 11 moves end to 12. "a " is copied, the argument added, and " b" is left for the copy
    // after the loop.
    for (qsizetype i = format.indexOf(u'%'); i >= 0; i = format.indexOf(u'%', i)) {
        const QStringView rest = QStringView(format).mid(i);
        const bool isPrivate = rest.startsWith(privateMarker);
        const qsizetype markerSize = isPrivate                       ? privateMarker.size()
                                     : rest.startsWith(publicMarker) ? publicMarker.size()
                                                                     : 0;
        qsizetype end = i + markerSize;
        // Takes every letter or @ that follows, so text directly behind a placeholder is
        // swallowed: "%{public}sms" prints the value without "ms".
        while (markerSize > 0 && end < format.size() && isConversion(format.at(end)))
            ++end;
        if (markerSize == 0 || end == i + markerSize) {
            // A bare % or a marker without a conversion stays in the text and uses up no argument.
            // Without this step the next search would find the same % forever.
            ++i;
            continue;
        }
        out += QStringView(format).mid(position, i - position);
        // Too few arguments give empty text and extra ones are ignored. The index also moves for
        // hidden arguments, so later placeholders keep their own values.
        const QString value = argIndex < args.size() ? args.at(argIndex) : QString();
        ++argIndex;
        out += (isPrivate && !showPrivate) ? QStringLiteral("<private>") : value;
        // The search goes on in the format behind the placeholder, so a % inside an argument is
        // never read as one.
        position = i = end;
    }
    out += QStringView(format).mid(position);
    return out;
}

const QLoggingCategory &loggingCategory(const QString &category)
{
    // Leaked on purpose: a record written while statics are destroyed still finds its category.
    static const auto *categories = [] {
        auto *map = new QHash<QString, const QLoggingCategory *>;
        for (const QString &name :
             {LogCategory::Anthropic, LogCategory::Chat, LogCategory::PeecMCP, LogCategory::PeecOAuth,
              LogCategory::Scheduler, LogCategory::Store, LogCategory::OnDevice, LogCategory::App}) {
            const QByteArray id = QByteArray(kAppId) + '.' + name.toLatin1();
            // QLoggingCategory keeps the pointer: the name must live as long as it.
            map->insert(name, new QLoggingCategory(qstrdup(id.constData()), QtDebugMsg));
        }
        map->insert(QString(), new QLoggingCategory(kAppId, QtDebugMsg));
        return map;
    }();
    return *categories->value(category, categories->value(QString()));
}

void logMessage(LogLevel level, const QString &category, const QString &format, const QStringList &args)
{
    const QLoggingCategory &filter = loggingCategory(category);
    const QtMsgType type = level == LogLevel::Debug ? QtDebugMsg : level == LogLevel::Info ? QtInfoMsg : QtCriticalMsg;
    // Switched-off categories end here, before any rendering, so the sink does not see them
    // either.
    if (!filter.isEnabled(type))
        return;
    const LogRecord record{level, category, format, renderLogMessage(format, args, showPrivateArguments())};
    if (const auto &s = sink())
        s(record);
    if (sendToJournal(record))
        return;
    // Relies on the enum order Debug, Info, Error. The threshold applies to stderr alone, not to
    // the sink or the journal.
    if (level < stderrThreshold())
        return;
    // One arg() call fills all places in a single pass, so a marker such as "%5" inside the
    // category is not replaced by the message.
    const QByteArray line = QStringLiteral("%1 [%2:%3] %4: %5\n")
                                .arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs), QLatin1String(kAppId),
                                     category, QLatin1String(levelName(level)), record.message)
                                .toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

void setLogSink(LogSink s) { sink() = std::move(s); }

} // namespace vantorel
