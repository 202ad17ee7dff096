/*
 * Turns the bytes of a network reply into server events, under limits on size and time. readEvents
 * drives the work: it waits for bytes, feeds them to a LineSplitter, passes the lines to an
 * EventParser and yields the events that blank lines complete. Lines already buffered are handed
 * over before more bytes are read, so a failure surfaces after the events that came before it. An
 * error status takes another path: its lines are gathered as text for an HttpStatusError.
 * parseEventStream runs the same splitter and parser over a body that is already complete.
 */
#include "platform/http/event_stream.h"

#include "platform/http/http.h"

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>

#include <algorithm>
#include <coroutine>
#include <cstring>

namespace vantorel::http {
namespace {

// Lines read before the reader resumes from the event loop. Each event handed
// over nests a few coroutine frames when symmetric transfer is not a tail call
// (GCC without optimisation), and no line completes more than one event, so
// this bounds the stack to a few dozen KiB.
constexpr int kLinesPerHop = 64;

// Bytes taken from the reply at a time, so one huge read is split up too.
constexpr qint64 kReadChunk = 256 * 1024;

// Resumes the awaiting coroutine from the event loop. The timer belongs to the
// awaiter, which lives in the suspended frame: destroying the frame stops it.
class EventLoopHop {
public:
    bool await_ready() const noexcept { return false; }
    // A zero timer fires once control is back in the event loop, so the coroutine resumes on a
    // fresh stack instead of on top of its consumer's frames.
    void await_suspend(std::coroutine_handle<> handle)
    {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, [handle] { handle.resume(); });
        m_timer.start(0);
    }
    void await_resume() const noexcept {}

private:
    QTimer m_timer;
};

QString capitalized(const QString &clause) { return clause.left(1).toUpper() + clause.mid(1) + QLatin1Char('.'); }

// Status 0 stands for an answer without an HTTP status. readEvents tests 200–299 itself for the
// content type, so such an answer skips that check.
bool isSuccess(int status) { return status == 0 || (status >= 200 && status <= 299); }

} // namespace

QString describeBytes(qint64 bytes)
{
    // A unit is used when it divides the number exactly: 65536 gives "64 KiB", 1536 stays "1536
    // bytes". Zero would divide evenly too, hence the test for a positive number.
    if (bytes > 0 && bytes % (1 << 20) == 0)
        return QStringLiteral("%1 MiB").arg(bytes >> 20);
    if (bytes > 0 && bytes % (1 << 10) == 0)
        return QStringLiteral("%1 KiB").arg(bytes >> 10);
    return QStringLiteral("%1 bytes").arg(bytes);
}

QString describeDuration(std::chrono::milliseconds duration)
{
    const qint64 ms = duration.count();
    // Same rule as for bytes: 120000 gives "2 minutes", 90000 gives "90 seconds", 1500 gives "1500
    // ms".
    if (ms > 0 && ms % 60'000 == 0)
        return ms == 60'000 ? QStringLiteral("1 minute") : QStringLiteral("%1 minutes").arg(ms / 60'000);
    if (ms > 0 && ms % 1000 == 0)
        return ms == 1000 ? QStringLiteral("1 second") : QStringLiteral("%1 seconds").arg(ms / 1000);
    return QStringLiteral("%1 ms").arg(ms);
}

// The message shows at most 200 code points, while body() keeps the text whole. The base is
// initialised first, so the body is read before it is moved into the member.
HttpStatusError::HttpStatusError(int status, QString body)
    : Error(QStringLiteral("HTTP %1: %2").arg(status).arg(leftCodePoints(body, 200)))
    , m_status(status)
    , m_body(std::move(body))
{
}

StreamError::StreamError(Kind kind, QString reason, QString description)
    : Error(std::move(description))
    , m_kind(kind)
    , m_reason(std::move(reason))
{
}

StreamError StreamError::notEventStream(const QByteArray &contentType)
{
    // The header is the server's text, so it is cut to 80 code points to keep the message short.
    const QString type = contentType.trimmed().isEmpty() ? QStringLiteral("none")
                                                         : leftCodePoints(QString::fromUtf8(contentType.trimmed()), 80);
    const QString reason = QStringLiteral("the answer was not an event stream (Content-Type: %1)").arg(type);
    return StreamError(Kind::notEventStream, reason, capitalized(reason));
}

StreamError StreamError::cutShort()
{
    const QString reason = QStringLiteral("the connection closed before the answer was complete");
    return StreamError(Kind::cutShort, reason, capitalized(reason));
}

StreamError StreamError::invalidUtf8()
{
    const QString reason = QStringLiteral("the answer holds text that is not valid UTF-8");
    return StreamError(Kind::invalidUtf8, reason, capitalized(reason));
}

StreamError StreamError::lineTooLong(qint64 limit)
{
    const QString reason =
        QStringLiteral("a line of the answer was longer than the limit of %1").arg(describeBytes(limit));
    return StreamError(Kind::lineTooLong, reason, capitalized(reason));
}

StreamError StreamError::bodyTooLarge(qint64 limit)
{
    const QString reason = QStringLiteral("the answer was larger than the limit of %1").arg(describeBytes(limit));
    return StreamError(Kind::bodyTooLarge, reason, capitalized(reason));
}

StreamError StreamError::idle(std::chrono::milliseconds limit)
{
    const QString reason =
        QStringLiteral("the server sent no data for %1, the limit for a silent stream").arg(describeDuration(limit));
    return StreamError(Kind::idle, reason, capitalized(reason));
}

StreamError StreamError::noAnswer(std::chrono::milliseconds limit)
{
    const QString reason = QStringLiteral("no answer from the server began within %1").arg(describeDuration(limit));
    return StreamError(Kind::noAnswer, reason, capitalized(reason));
}

StreamError StreamError::tooSlow(std::chrono::milliseconds limit)
{
    const QString reason = QStringLiteral("the answer took longer than the limit of %1").arg(describeDuration(limit));
    return StreamError(Kind::tooSlow, reason, capitalized(reason));
}

bool isEventStreamType(QByteArrayView contentType)
{
    // Parameters are cut off before comparing: "Text/Event-Stream; charset=utf-8" matches.
    const qsizetype semicolon = contentType.indexOf(';');
    const QByteArrayView type = (semicolon < 0 ? contentType : contentType.first(semicolon)).trimmed();
    return type.compare("text/event-stream", Qt::CaseInsensitive) == 0;
}

// ---------------------------------------------------------------- lines

LineSplitter::LineSplitter(qsizetype maxLineBytes)
    : m_maxLineBytes(maxLineBytes)
{
}

void LineSplitter::feed(QByteArrayView bytes)
{
    // Drop what was handed out already; what stays is at most one partial line.
    if (m_start > 0) {
        // Both positions are offsets into the buffer and move together: start 10 and scan 14
        // become 0 and 4, so the partial line is not scanned again.
        m_buffer.remove(0, m_start);
        m_scan -= m_start;
        m_start = 0;
    }
    m_buffer.append(bytes);
}

std::optional<QByteArray> LineSplitter::next()
{
    const qsizetype size = m_buffer.size();
    // For "a\r" and then "\nb", the first read already returned "a". Without this skip the LF
    // would count as an empty line and could dispatch an event too early. The flag stays set until
    // another byte arrives.
    if (m_pendingCR && m_start < size) {
        // The LF of a CR LF pair split across reads.
        if (m_buffer.at(m_start) == '\n')
            m_scan = ++m_start;
        m_pendingCR = false;
    }
    const char *data = m_buffer.constData();
    for (qsizetype i = m_scan; i < size; ++i) {
        const char c = data[i];
        if (c != '\n' && c != '\r')
            continue;
        // The terminator is not counted, and a line of exactly the limit passes.
        if (i - m_start > m_maxLineBytes)
            throw StreamError::lineTooLong(m_maxLineBytes);
        QByteArray line(data + m_start, i - m_start);
        qsizetype end = i + 1;
        if (c == '\r') {
            if (end < size) {
                if (data[end] == '\n')
                    ++end;
            } else {
                // The line is returned at once instead of waiting to see whether an LF follows,
                // which would hold back an event until the next read.
                m_pendingCR = true;
            }
        }
        m_start = m_scan = end;
        return line;
    }
    // The next call goes on from here. The unfinished line is measured too, so one that never ends
    // is stopped without its terminator.
    m_scan = size;
    if (m_scan - m_start > m_maxLineBytes)
        throw StreamError::lineTooLong(m_maxLineBytes);
    return std::nullopt;
}

// Meant to be called until it returns nothing: complete lines come first, then the unterminated
// rest, once.
std::optional<QByteArray> LineSplitter::finish()
{
    if (auto line = next())
        return line;
    if (m_start >= m_buffer.size())
        return std::nullopt;
    QByteArray last = m_buffer.mid(m_start);
    m_buffer.clear();
    m_start = m_scan = 0;
    return last;
}

// ---------------------------------------------------------------- events

std::optional<ServerEvent> EventParser::feed(QByteArrayView line)
{
    if (m_first) {
        m_first = false;
        if (line.startsWith("\xEF\xBB\xBF"))
            line = line.sliced(3);
    }
    m_lastWasData = false;
    if (line.isEmpty()) {
        std::optional<ServerEvent> event;
        // A blank line without data yields no event but still clears the type, so an "event:"
        // field cannot leak into the next event. The last id is kept across events.
        if (m_hasData) {
            event = ServerEvent{m_type.isEmpty() ? QByteArray("message") : m_type, m_data, m_lastId};
            // Lines "data: a" and "data: b" build "a\nb\n", which becomes "a\nb". A single empty
            // data line builds "\n" and still gives an event, with empty data; that is why
            // m_hasData is tracked separately.
            event->data.chop(1); // the LF after the last data line
        }
        m_type.clear();
        m_data.clear();
        m_hasData = false;
        return event;
    }
    if (line.front() == ':')
        return std::nullopt;
    const qsizetype colon = line.indexOf(':');
    const QByteArrayView field = colon < 0 ? line : line.first(colon);
    QByteArrayView value = colon < 0 ? QByteArrayView() : line.sliced(colon + 1);
    // One space goes, others belong to the value: "data:  x" gives " x".
    if (value.startsWith(' '))
        value = value.sliced(1);
    if (field == "data") {
        m_data.append(value.data(), value.size());
        m_data.append('\n');
        m_hasData = true;
        m_lastWasData = true;
    } else if (field == "event") {
        m_type = value.toByteArray();
    } else if (field == "id") {
        // An id holding a NUL is ignored and the earlier one stays; an empty id replaces it.
        if (!value.contains('\0'))
            m_lastId = value.toByteArray();
    }
    return std::nullopt;
}

QList<ServerEvent> parseEventStream(QByteArrayView body, qsizetype maxLineBytes)
{
    LineSplitter splitter(maxLineBytes);
    splitter.feed(body);
    EventParser parser;
    QList<ServerEvent> events;
    // The whole body is in the splitter, so finish() can serve from the first line on.
    while (const auto line = splitter.finish()) {
        if (auto event = parser.feed(*line))
            events.append(std::move(*event));
    }
    return events;
}

// ---------------------------------------------------------------- reader

QCoro::AsyncGenerator<ServerEvent> readEvents(QNetworkReply *reply, EventStreamOptions options)
{
    using std::chrono::milliseconds;
    // Refers to the by-value parameter, which lives in the coroutine frame and so stays valid
    // across suspensions.
    const StreamLimits &limits = options.limits;
    QElapsedTimer clock;
    clock.start();
    qint64 lastDataAt = 0; // ms on `clock`
    qint64 bodyBytes = 0;
    int sinceLoop = 0; // lines read since the reader last came from the event loop
    LineSplitter splitter(limits.maxLineBytes);
    EventParser parser;

    // Known once the headers are in: bytes are available or the reply ended.
    std::optional<int> status;
    QString errorBody;

    for (;;) {
        if (!status && (reply->bytesAvailable() > 0 || reply->isFinished())) {
            // Tested before the status is taken, so a reply that failed with nothing left to
            // interpret ends as a transport failure and not as a bad content type.
            if (reply->isFinished() && failedInTransport(reply))
                throw transportFailure(reply);
            status = statusCode(reply);
            if (*status >= 200 && *status <= 299 && !isEventStreamType(reply->rawHeader("Content-Type")))
                throw StreamError::notEventStream(reply->rawHeader("Content-Type"));
        }

        // Hand over every complete line before reading on.
        const bool ended = reply->isFinished() && reply->bytesAvailable() == 0;
        for (;;) {
            std::optional<QByteArray> line;
            try {
                line = ended ? splitter.finish() : splitter.next();
            } catch (const StreamError &) {
                // An error page with an endless line: what was read says enough.
                if (status && !isSuccess(*status))
                    throw HttpStatusError(*status, errorBody);
                throw;
            }
            if (!line)
                break;
            // A line exists only after bytes were fed, which needs a known status, so the
            // dereference holds. Error text bypasses the parser and the UTF-8 check, and any line
            // of it counts as progress.
            if (!isSuccess(*status)) {
                errorBody += QString::fromUtf8(*line) + QLatin1Char('\n');
                lastDataAt = clock.elapsed();
                if (codePointCount(errorBody) > options.errorBodyLimit)
                    throw HttpStatusError(*status, errorBody);
                continue;
            }
            // Checked by line, not by read: a read may end inside a multi-byte character, but LF
            // and CR never occur within one.
            if (!QByteArrayView(*line).isValidUtf8())
                throw StreamError::invalidUtf8();
            std::optional<ServerEvent> event = parser.feed(*line);
            if (parser.lastLineWasData())
                lastDataAt = clock.elapsed();
            // Lines that complete no event count as well. The hop comes before the yield, so the
            // consumer receives the event from the shallow stack; the event waits in the frame.
            if (++sinceLoop >= kLinesPerHop) {
                co_await EventLoopHop();
                sinceLoop = 0;
            }
            if (event)
                co_yield std::move(*event);
        }

        if (ended) {
            // Comes after the loop above, so events received before the connection failed have
            // already reached the consumer.
            if (failedInTransport(reply))
                throw transportFailure(reply);
            if (status && !isSuccess(*status))
                throw HttpStatusError(*status, errorBody);
            // The generator just ends here. An event without its closing blank line is dropped in
            // the parser, and StreamError::cutShort is not raised in this function.
            co_return;
        }
        if (status && reply->bytesAvailable() > 0) {
            // One chunk per round: its complete lines are handed over before the next read, which
            // keeps the buffer small however much the reply holds.
            const QByteArray bytes = reply->read(std::min(reply->bytesAvailable(), kReadChunk));
            bodyBytes += bytes.size();
            // The chunk that crosses the limit is not fed to the splitter, so none of its events
            // are delivered.
            if (bodyBytes > limits.maxBodyBytes) {
                if (!isSuccess(*status))
                    throw HttpStatusError(*status, errorBody);
                throw StreamError::bodyTooLarge(limits.maxBodyBytes);
            }
            splitter.feed(bytes);
            continue;
        }

        // Reached when nothing is waiting to be read. With the last data at 50 s, an idle limit of
        // 120 s and now at 160 s, 10 s of idle time are left; a total limit of 1800 s leaves 1640
        // s, so the wait is 10 s.
        const qint64 now = clock.elapsed();
        const qint64 idleLeft = lastDataAt + limits.maxIdle.count() - now;
        const qint64 totalLeft = limits.maxStreamDuration.count() - now;
        if ((totalLeft <= 0 || idleLeft <= 0) && status && !isSuccess(*status))
            throw HttpStatusError(*status, errorBody); // what arrived of the error page says enough
        if (totalLeft <= 0)
            throw StreamError::tooSlow(limits.maxStreamDuration);
        if (idleLeft <= 0)
            throw StreamError::idle(limits.maxIdle);
        qint64 wait = std::min(idleLeft, totalLeft);
        // Qt shows nothing of a 401 or 407 answer until all of it is in, however long it is.
        if (!status && statusCode(reply) == 0) {
            const qint64 headLeft = limits.maxHeaderWait.count() - now;
            if (headLeft <= 0)
                throw StreamError::noAnswer(limits.maxHeaderWait);
            wait = std::min(wait, headLeft);
        }
        // The result is not needed: after data, the end of the reply or a timeout, the loop tests
        // everything again. The wait is positive, since an expired limit has thrown above.
        co_await qCoro(reply).waitForReadyRead(milliseconds(wait));
        sinceLoop = 0;
    }
}

} // namespace vantorel::http
