#pragma once
// The Peec AI MCP client and data service: JSON-RPC 2.0 over HTTP POST to the
// MCP endpoint, and the published Peec AI data (tools, projects, brand report,
// actions) that the interface draws.
#include "peec/peec_endpoint.h"
#include "peec/peec_records.h"
#include "platform/clock.h"
#include "platform/http/event_stream.h"

#include <QFuture>
#include <QJsonObject>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>

namespace vantorel {

// Hands out the bearer token to send; may throw an Error (not signed in,
// refresh refused, transport failure). The shared instance asks
// PeecOAuth::validAccessToken.
using AccessTokenSource = std::function<QCoro::Task<QString>()>;

// The date windows of a brand report, as UTC calendar days "yyyy-MM-dd".
struct ReportWindows {
    QString currentStart;  // now - 1 week
    QString currentEnd;    // now
    QString previousStart; // now - 2 weeks
    QString previousEnd;   // now - 1 week
};
ReportWindows reportWindows(const QDateTime &now);

// Week-over-week changes: one entry per current brand, in order, with deltas
// against the previous brand of the same id.
QList<BrandMetrics> mergeDeltas(const QList<BrandMetrics> &current, const QList<BrandMetrics> &previous);

class PeecMCP : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList tools READ toolsList NOTIFY toolsChanged)
    Q_PROPERTY(QVariantList projects READ projectsList NOTIFY projectsChanged)
    Q_PROPERTY(QVariant brandReport READ brandReportValue NOTIFY brandReportChanged)
    Q_PROPERTY(QVariantList actions READ actionsList NOTIFY actionsChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(bool isLoadingMetrics READ isLoadingMetrics NOTIFY isLoadingMetricsChanged)
    Q_PROPERTY(bool isLoadingActions READ isLoadingActions NOTIFY isLoadingActionsChanged)
    Q_PROPERTY(QVariant lastError READ lastErrorValue NOTIFY lastErrorChanged)

public:
    // Without `now`, the system clock. Answers are read within `limits`.
    explicit PeecMCP(AccessTokenSource tokenSource, QUrl endpoint, Clock::NowFunction now = {},
                     http::StreamLimits limits = {}, QObject *parent = nullptr);
    ~PeecMCP() override;

    // Client state.
    const QUrl &endpoint() const { return m_endpoint; }
    bool initialized() const { return m_initialized; }
    qint64 nextID() const { return m_nextID; }

    // Published state.
    const QList<MCPTool> &tools() const { return m_tools; }
    const QList<Project> &projects() const { return m_projects; }
    const std::optional<BrandReport> &brandReport() const { return m_brandReport; }
    const QList<Action> &actions() const { return m_actions; }
    bool isLoading() const { return m_isLoading; }
    bool isLoadingMetrics() const { return m_isLoadingMetrics; }
    bool isLoadingActions() const { return m_isLoadingActions; }
    const std::optional<QString> &lastError() const { return m_lastError; }

    QVariantList toolsList() const;
    QVariantList projectsList() const;
    QVariant brandReportValue() const;
    QVariantList actionsList() const;
    QVariant lastErrorValue() const;

    // One JSON-RPC exchange: the "result" object of the response whose id is
    // the request's (notifications before it are passed over; a response with
    // another id is an MCPError), or MCPError, JsonParseError or NetworkError.
    QCoro::Task<QJsonObject> sendRequest(QString method, QJsonObject params, QString token);
    // Sends "initialize" and then "notifications/initialized" unless a
    // handshake has already succeeded; callers meanwhile share the one running.
    QCoro::Task<> ensureInitialized(QString token);
    // The session the server gave at the handshake ("" when it keeps none).
    const QByteArray &sessionId() const { return m_sessionId; }
    // Calls one MCP tool and returns the text of its first content element.
    QCoro::Task<QString> callTool(QString name, QJsonObject arguments);

    // The "result" object of the answer to request `id` (status and body
    // bytes), or MCPError or JsonParseError.
    static QJsonObject resultFromAnswer(qint64 id, int status, const QByteArray &bytes);

    // Refreshes never fail towards the caller: failures land in lastError and
    // the log.
    QCoro::Task<> refreshTools();
    QCoro::Task<> refreshProjects();
    QCoro::Task<> refreshBrandReport(QString projectID);
    QCoro::Task<> refreshActions(QString projectID);
    // Forgets all published data and the handshake (after signing out); a
    // session the server keeps is ended with DELETE.
    void reset();

Q_SIGNALS:
    void toolsChanged();
    void projectsChanged();
    void brandReportChanged();
    void actionsChanged();
    void isLoadingChanged();
    void isLoadingMetricsChanged();
    void isLoadingActionsChanged();
    void lastErrorChanged();
    // The service answered 401 to a request sent with `token`.
    void tokenRefused(const QString &token);

private:
    QCoro::Task<QString> accessToken();
    QNetworkRequest makeRequest(const QString &token) const;
    QCoro::Task<> handshake(QString token);
    // The token, then the handshake with it: the start of every operation.
    QCoro::Task<QString> prepare();

    void setTools(const QList<MCPTool> &value);
    void setProjects(const QList<Project> &value);
    void setBrandReport(const std::optional<BrandReport> &value);
    void setActions(const QList<Action> &value);
    void setIsLoading(bool value);
    void setIsLoadingMetrics(bool value);
    void setIsLoadingActions(bool value);
    void setLastError(const std::optional<QString> &value);
    // Publishes a refresh's failure as lastError and logs it with `logFormat`.
    void publishFailure(const QString &logFormat, const std::exception &error);
    // What every refresh does around its own part: `loading` raised for the
    // time, the token, `fetch` (which only sends and answers), `publish` of its
    // answers, and a failure of either published; nothing once this is gone.
    using RefreshFetch = std::function<QCoro::Task<QList<QJsonObject>>(QString token)>;
    using RefreshPublish = std::function<void(const QList<QJsonObject> &answers)>;
    QCoro::Task<> runRefresh(void (PeecMCP::*loading)(bool), QString failureLogFormat, RefreshFetch fetch,
                             RefreshPublish publish);

    AccessTokenSource m_tokenSource;
    QUrl m_endpoint;
    Clock::NowFunction m_now;
    http::StreamLimits m_limits;
    bool m_initialized = false;
    std::optional<QFuture<int>> m_handshakeInFlight;
    qint64 m_nextID = 1;
    // Streamable HTTP session: sent back with every request after the handshake.
    QByteArray m_sessionId;
    QByteArray m_protocolVersion;
    QString m_sessionToken;

    QList<MCPTool> m_tools;
    QList<Project> m_projects;
    std::optional<BrandReport> m_brandReport;
    QList<Action> m_actions;
    bool m_isLoading = false;
    bool m_isLoadingMetrics = false;
    bool m_isLoadingActions = false;
    std::optional<QString> m_lastError;
};

} // namespace vantorel
