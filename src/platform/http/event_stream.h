#pragma once
// Reading a server's answer with limits: the event-stream reader both model
// providers use, the limits every reader of a server's bytes keeps, and
// the failures they end with.
#include "platform/error.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcoroasyncgenerator.h>

class QNetworkReply;

namespace vantorel::http {

// The defaults are far beyond what a real server sends; they only stop a
// hostile or broken one. Every reader is handed its limits by its client.
struct StreamLimits {
    // One line of an event stream.
    qsizetype maxLineBytes = qsizetype(1) << 20;
    // A whole body, streamed or not.
    qint64 maxBodyBytes = qint64(64) << 20;
    // Time without a data line ("data: …") in an event stream: keep-alive
    // comments alone do not keep a stream open. Keep-alive events that carry
    // data (Anthropic's "ping") are bounded by the stream's whole duration.
    std::chrono::milliseconds maxIdle{std::chrono::minutes(2)};
    // A whole event stream.
    std::chrono::milliseconds maxStreamDuration{std::chrono::minutes(30)};
    // A whole answer that is not streamed.
    std::chrono::milliseconds maxAnswerDuration{std::chrono::minutes(5)};
    // Until the status of the answer is known. Qt holds back a 401 or 407
    // answer until all of it is in, past every other limit: this bounds it.
    std::chrono::milliseconds maxHeaderWait{std::chrono::seconds(60)};
};

// "1 MiB", "64 KiB", "300 bytes"; "2 minutes", "45 seconds", "300 ms".
QString describeBytes(qint64 bytes);
QString describeDuration(std::chrono::milliseconds duration);

// An answer whose HTTP status is outside 200–299, with the start of its body.
class HttpStatusError : public Error {
public:
    HttpStatusError(int status, QString body);
    int status() const { return m_status; }
    const QString &body() const { return m_body; }

private:
    int m_status;
    QString m_body;
};

// An answer that was stopped or could not be read as a stream: a limit was
// reached, it was not an event stream, or it ended before its end marker.
class StreamError : public Error {
public:
    enum class Kind { notEventStream, cutShort, invalidUtf8, lineTooLong, bodyTooLarge, idle, tooSlow, noAnswer };
    static StreamError notEventStream(const QByteArray &contentType);
    static StreamError cutShort();
    static StreamError invalidUtf8();
    static StreamError lineTooLong(qint64 limit);
    static StreamError bodyTooLarge(qint64 limit);
    static StreamError idle(std::chrono::milliseconds limit);
    static StreamError tooSlow(std::chrono::milliseconds limit);
    static StreamError noAnswer(std::chrono::milliseconds limit);

    Kind kind() const { return m_kind; }
    // What happened, as a clause that a caller may put after its own words.
    const QString &reason() const { return m_reason; }

private:
    StreamError(Kind kind, QString reason, QString description);
    Kind m_kind;
    QString m_reason;
};

// True for "text/event-stream", with or without parameters, in any case.
bool isEventStreamType(QByteArrayView contentType);

// Splits bytes into lines as they arrive: lines end at LF, CR or CR LF and the
// terminator is not part of the line. Each byte is looked at once. A line
// longer than the limit throws StreamError::lineTooLong as soon as it is
// known to be, so no more than the limit is ever held.
class LineSplitter {
public:
    explicit LineSplitter(qsizetype maxLineBytes);
    void feed(QByteArrayView bytes);
    // The next complete line, or nothing until more bytes are fed.
    std::optional<QByteArray> next();
    // At the end of the body: the last line when it had no terminator.
    std::optional<QByteArray> finish();

private:
    QByteArray m_buffer;
    qsizetype m_start = 0; // first byte of the current line
    qsizetype m_scan = 0;  // first byte not yet looked at
    bool m_pendingCR = false;
    qsizetype m_maxLineBytes;
};

// One event of an event stream: what a blank line dispatches.
struct ServerEvent {
    QByteArray type = "message"; // the "event:" field, "message" when none was given
    QByteArray data;             // the "data:" fields joined with LF
    QByteArray id;               // the last "id:" seen so far in the stream
    bool operator==(const ServerEvent &) const = default;
};

// Builds events from the lines of an event stream by the HTML rules: a BOM
// at the very start is dropped, ":" starts a comment, "field:value" loses one
// space after the colon, a line without a colon is a field with an empty
// value, "data" lines are joined with LF, an empty line dispatches the event
// (none when it had no data), unknown fields are ignored. An event that the
// stream leaves unfinished is dropped.
class EventParser {
public:
    // One line without its terminator; the event it completes, if any.
    std::optional<ServerEvent> feed(QByteArrayView line);
    // True when the last line fed was a "data" field: comments, names and ids alone are not progress.
    bool lastLineWasData() const { return m_lastWasData; }

private:
    bool m_first = true;
    bool m_hasData = false;
    bool m_lastWasData = false;
    QByteArray m_type;
    QByteArray m_data;
    QByteArray m_lastId;
};

// Every event of a whole event-stream body; lines longer than `maxLineBytes`
// throw StreamError::lineTooLong.
QList<ServerEvent> parseEventStream(QByteArrayView body, qsizetype maxLineBytes = qsizetype(1) << 20);

struct EventStreamOptions {
    StreamLimits limits;
    // Characters of an error body to read before giving up on the rest
    // (whole lines: the body may pass it by one line).
    qsizetype errorBodyLimit = 600;
};

// The events of an event-stream answer as they arrive, by EventParser's
// rules, within options.limits. Throws HttpStatusError (status outside
// 200–299, after reading up to errorBodyLimit characters of the body),
// StreamError (not an event stream, text that is not UTF-8, a limit reached)
// or NetworkError (transport failure), after the events read before the
// failure. An answer without an HTTP status is read as a success.
//
// Many lines in one read do not deepen the stack: after a run of lines the
// reader resumes from the event loop, because each event handed over resumes
// the consumer from inside this coroutine (symmetric transfer is not a tail
// call in every build) and the consumer resumes it back in turn.
QCoro::AsyncGenerator<ServerEvent> readEvents(QNetworkReply *reply, EventStreamOptions options = {});

} // namespace vantorel::http
