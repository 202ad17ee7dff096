#pragma once
// Hands a "vantorel:" URL opened by the browser (through the desktop entry,
// as `vantorel vantorel://...`) to the process that is waiting for it.
#include "platform/instance/local_channel.h"

#include <QUrl>

#include <memory>

namespace vantorel {

// The waiting side: listens while a sign-in waits for its callback.
class UrlHandoverReceiver : public QObject {
    Q_OBJECT
public:
    explicit UrlHandoverReceiver(QObject *parent = nullptr);
    ~UrlHandoverReceiver() override;
    // False with `error` when another process already waits.
    bool start(QString *error);
    void stop();

Q_SIGNALS:
    void received(const QUrl &url);

private:
    std::unique_ptr<LocalChannelServer> m_server;
};

enum class HandoverResult { Delivered, NobodyWaiting, Refused };

// The sending side, used by `vantorel vantorel://...`.
HandoverResult handOverUrl(const QUrl &url);

// True for the URLs this program accepts on its command line.
bool isAppUrl(const QString &argument);

} // namespace vantorel
