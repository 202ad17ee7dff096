#pragma once
// Per-user local sockets for talking to another vantorel process: the running
// tray instance ("show the popover") and a sign-in waiting for its callback URL.
// Sockets live in $XDG_RUNTIME_DIR (0700), are created 0600, and every peer's
// uid is checked against ours, so another user can neither connect nor answer.
#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>

namespace vantorel {

// The socket path for `name` in the user's runtime dir.
QString localChannelPath(const QString &name);

// One request line in, one answer line out.
class LocalChannelServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<QByteArray(const QByteArray &request)>;
    // Answers later: `answer` may be called once, at any time; a client that
    // has gone by then is not written to.
    using Answer = std::function<void(const QByteArray &answer)>;
    using DeferredHandler = std::function<void(const QByteArray &request, Answer answer)>;
    LocalChannelServer(QString name, Handler handler, QObject *parent = nullptr);
    LocalChannelServer(QString name, DeferredHandler handler, QObject *parent = nullptr);
    ~LocalChannelServer() override;

    // Listens; a stale socket left by a dead process is replaced, a live one is
    // not. Returns false with errorString() when the name is taken or unusable.
    bool listen();
    void close();
    bool isListening() const { return m_server.isListening(); }
    QString errorString() const { return m_error; }
    QString path() const;

private:
    void onConnection();
    QString m_name;
    DeferredHandler m_handler;
    QLocalServer m_server;
    QString m_error;
};

struct LocalChannelReply {
    bool connected = false; // someone listened
    QByteArray answer;      // their answer line, without the line feed
};

// Sends one line and waits for the answer: at most `timeoutMs` to connect,
// and as long again for the answer unless `answerTimeoutMs` says otherwise.
// Blocking: meant for the short-lived command-line client, never the tray.
LocalChannelReply sendLocalRequest(const QString &name, const QByteArray &request, int timeoutMs = 5000,
                                   int answerTimeoutMs = -1);

// True when the process at the other end of a connected local socket runs as our uid.
bool peerIsSameUser(qintptr socketDescriptor);

} // namespace vantorel
