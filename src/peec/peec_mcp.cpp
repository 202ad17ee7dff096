/*
 * Calls the tools of an MCP server with JSON-RPC over HTTP and publishes the results as properties
 * with change signals. A refresh method gives runRefresh two lambdas, one that sends requests and
 * one that turns the answers into state; prepare first obtains a token and completes the
 * handshake. sendRequest posts the call and renews an ended session once, while resultFromAnswer
 * and responseFor read the reply. The calls share the session id, protocol version and initialized
 * flag. The object may be destroyed while a coroutine is suspended, so coroutines that touch
 * members afterwards check a QPointer first.
 */
#include "peec/peec_mcp.h"

#include "peec/peec_oauth.h"

#include "peec/mcp_error.h"
#include "platform/http/http.h"
#include "platform/log/log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QPointer>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <memory>

namespace vantorel {
namespace {

// 7 × 24 × 3600 seconds.
constexpr qint64 kWeekSeconds = 604'800;

// Thrown into a caller still waiting when the object it called has been destroyed.
Error objectGone() { return Error(QStringLiteral("The Peec AI connection was closed.")); }

QJsonObject toolCallParams(const QString &name, const QJsonObject &arguments)
{
    return {{QStringLiteral("name"), name}, {QStringLiteral("arguments"), arguments}};
}

QJsonObject windowArguments(const QString &projectID, const QString &start, const QString &end)
{
    return {
        {QStringLiteral("project_id"), projectID},
        {QStringLiteral("start_date"), start},
        {QStringLiteral("end_date"), end},
    };
}

// T must be a type QVariant can hold; the order of the values is kept.
template <typename T> QVariantList toVariantList(const QList<T> &values)
{
    QVariantList list;
    list.reserve(values.size());
    for (const auto &value : values)
        list.append(QVariant::fromValue(value));
    return list;
}

// The JSON texts of an answer: the data of each event of an event stream,
// or the whole text when it has no events.
QList<QByteArray> answerMessages(const QByteArray &bytes)
{
    // The body was read within its own limit: no line limit beyond it.
    QList<QByteArray> messages;
    for (const http::ServerEvent &event : http::parseEventStream(bytes, bytes.size() + 1))
        messages.append(event.data);
    // The list is therefore never empty: an empty body becomes one empty message, which
    // parseJsonText then rejects as invalid JSON.
    if (messages.isEmpty())
        messages.append(bytes);
    return messages;
}

// Renders an id for an error message. Numbers get up to 17 significant digits, so 1234567 stays
// "1234567" instead of turning into an exponent. Other kinds are serialized inside an array,
// because QJsonDocument needs a container at the top level, and the two brackets are cut off
// again: the string abc comes out with its quotes. The text is limited to 40 characters because
// the server chooses it.
QString idText(const QJsonValue &id)
{
    if (id.isDouble())
        return QString::number(id.toDouble(), 'g', 17);
    const QByteArray json = QJsonDocument(QJsonArray{id}).toJson(QJsonDocument::Compact);
    return leftCodePoints(QString::fromUtf8(json.mid(1, json.size() - 2)), 40);
}

// The JSON-RPC response to request `id` among the messages of an answer.
// Notifications and requests of the server that come before it are passed
// over; a response that carries no id (or null, as for an unreadable
// request) is taken as the answer, since one exchange carries one request.
QJsonObject responseFor(qint64 id, const QByteArray &bytes)
{
    // The first id that did not match, kept only so that the error can name it.
    std::optional<QJsonValue> otherId;
    for (const QByteArray &message : answerMessages(bytes)) {
        // A message that is not JSON ends the search at once with JsonParseError.
        const QJsonValue document = parseJsonText(message);
        if (!document.isObject())
            throw MCPError::malformed(QStringLiteral("couldn't parse response"));
        const QJsonObject object = document.toObject();
        // Only requests and notifications carry a method. A request of the server has its own
        // numbering, so its id could equal ours and must not be compared.
        if (object.contains(QLatin1String("method")))
            continue;
        const QJsonValue responseId = object.value(QLatin1String("id"));
        // JSON numbers are read as doubles, so the id is compared as one; this is exact up to
        // 2^53. A string "5" does not match request 5.
        if (responseId.isUndefined() || responseId.isNull() ||
            (responseId.isDouble() && responseId.toDouble() == double(id)))
            return object;
        if (!otherId)
            otherId = responseId;
    }
    if (otherId)
        throw MCPError::malformed(
            QStringLiteral("the answer to request %1 carried id %2").arg(QString::number(id), idText(*otherId)));
    throw MCPError::malformed(QStringLiteral("no answer to request %1").arg(id));
}

} // namespace

// Gives two windows of seven days that meet at the same day, as UTC dates. For a moment on the
// 15th at 10:00 UTC the current window is the 8th to the 15th and the previous one the 1st to the
// 8th. The local date can differ: 01:00 on the 15th at UTC+2 still counts as the 14th.
ReportWindows reportWindows(const QDateTime &now)
{
    const auto day = [](const QDateTime &moment) {
        return moment.toUTC().date().toString(QStringLiteral("yyyy-MM-dd"));
    };
    const QDateTime weekAgo = now.addSecs(-kWeekSeconds);
    return {day(weekAgo), day(now), day(now.addSecs(-2 * kWeekSeconds)), day(weekAgo)};
}

// Joins the two reports by brand id and keeps the order of the current one. A brand found only in
// the previous report is left out. A visibility of 0.42 now and 0.40 before gives a delta of about
// 0.02; when the brand or either value is missing, the delta is absent rather than zero.
QList<BrandMetrics> mergeDeltas(const QList<BrandMetrics> &current, const QList<BrandMetrics> &previous)
{
    // The pointers refer to elements of `previous`, which stays unchanged for the whole call.
    QHash<QString, const BrandMetrics *> previousByID;
    for (const auto &brand : previous) {
        // The first entry of a repeated brand id counts; a plain insert would let the last one
        // win.
        if (!previousByID.contains(brand.brandID))
            previousByID.insert(brand.brandID, &brand);
    }
    const auto delta = [](const std::optional<double> &now, const std::optional<double> &before) {
        return now && before ? std::optional<double>(*now - *before) : std::nullopt;
    };
    QList<BrandMetrics> merged;
    merged.reserve(current.size());
    // Taken by value because the deltas are written into the copy. Deltas that were already set
    // are replaced, with nothing if there is no earlier brand.
    for (BrandMetrics brand : current) {
        const BrandMetrics *before = previousByID.value(brand.brandID);
        brand.visibilityDelta = before ? delta(brand.visibility, before->visibility) : std::nullopt;
        brand.shareOfVoiceDelta = before ? delta(brand.shareOfVoice, before->shareOfVoice) : std::nullopt;
        brand.sentimentDelta = before ? delta(brand.sentiment, before->sentiment) : std::nullopt;
        merged.append(brand);
    }
    return merged;
}

// An empty `now` selects the system clock; passing a function lets the caller fix the date the
// report windows are computed from.
PeecMCP::PeecMCP(AccessTokenSource tokenSource, QUrl endpoint, Clock::NowFunction now, http::StreamLimits limits,
                 QObject *parent)
    : QObject(parent)
    , m_tokenSource(std::move(tokenSource))
    , m_endpoint(std::move(endpoint))
    , m_now(now ? std::move(now) : Clock::system().function())
    , m_limits(limits)
{
}

PeecMCP::~PeecMCP() = default;

QVariantList PeecMCP::toolsList() const { return toVariantList(m_tools); }
QVariantList PeecMCP::projectsList() const { return toVariantList(m_projects); }
QVariantList PeecMCP::actionsList() const { return toVariantList(m_actions); }

QVariant PeecMCP::brandReportValue() const
{
    // An absent report becomes a null value rather than an invalid QVariant, so QML sees null and
    // not undefined.
    return m_brandReport ? QVariant::fromValue(*m_brandReport) : QVariant::fromValue(nullptr);
}

QVariant PeecMCP::lastErrorValue() const { return optionalToVariant(m_lastError); }

// Builds the headers from the session state at the moment of the call. The session and version
// headers go together and are left out while there is no session, as in the initialize request
// itself. The handshake stores the version before the id, so a session is never sent with an older
// version.
QNetworkRequest PeecMCP::makeRequest(const QString &token) const
{
    QNetworkRequest request = http::makeRequest(m_endpoint);
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("Accept", "application/json, text/event-stream");
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    if (!m_sessionId.isEmpty()) {
        request.setRawHeader("Mcp-Session-Id", m_sessionId);
        request.setRawHeader("MCP-Protocol-Version", m_protocolVersion);
    }
    // The bearer token must not follow a redirect to another origin.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    return request;
}

// Posts one JSON-RPC call and returns its result object. The arguments are taken by value because
// the coroutine frame must own them across its suspensions. The loop runs at most twice: a 404 on
// the second pass goes to resultFromAnswer and is thrown as an HTTP error.
QCoro::Task<QJsonObject> PeecMCP::sendRequest(QString method, QJsonObject params, QString token)
{
    QPointer<PeecMCP> self(this);
    for (bool renewed = false;; renewed = true) {
        const QNetworkRequest request = makeRequest(token);
        // Remembers the session this request carries, since another call may replace the member
        // before the answer arrives.
        const QByteArray sessionSent = m_sessionId;
        // Each attempt takes a new id, the repeated one included, so an answer can be matched to
        // its own attempt.
        const qint64 id = m_nextID++;
        const QJsonObject body{
            {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
            {QStringLiteral("id"), id},
            {QStringLiteral("method"), method},
            {QStringLiteral("params"), params},
        };
        const http::StreamLimits limits = m_limits;
        // Nothing of `this` is touched after this point unless it is still there:
        // the object may be gone by the time the answer arrives.
        http::ReplyPtr reply(http::post(request, QJsonDocument(body).toJson(QJsonDocument::Compact)));
        const QByteArray bytes = co_await http::readAll(reply.get(), limits);
        const int status = http::statusCode(reply.get());
        // The signal tells the owner which token was refused. The call still fails afterwards, as
        // resultFromAnswer throws for a 401.
        if (status == 401 && self)
            Q_EMIT self->tokenRefused(token);
        // 404 to a request with a session: the server ended it. A new handshake, then the same call once more.
        if (status != 404 || sessionSent.isEmpty() || renewed || !self)
            co_return resultFromAnswer(id, status, bytes);
        logInfo(LogCategory::PeecMCP, QStringLiteral("mcp session expired — initializing again"));
        // Two calls can lose the same session, as the pair in refreshBrandReport may. The first
        // clears it and starts a handshake; the second then finds a different or empty id and must
        // leave the flags alone, or it would discard the session just made. ensureInitialized lets
        // it join the running handshake or return at once.
        if (m_sessionId == sessionSent) {
            m_sessionId.clear();
            m_initialized = false;
        }
        co_await ensureInitialized(token);
        if (!self)
            throw objectGone();
    }
}

// Uses no member, because sendRequest and handshake call it even when the object may already be
// gone. The status is checked before the body is parsed, so an error page in HTML is reported as
// an HTTP failure and not as bad JSON.
QJsonObject PeecMCP::resultFromAnswer(qint64 id, int status, const QByteArray &bytes)
{
    const QString text = QString::fromUtf8(bytes);
    if (status < 200 || status > 299)
        throw MCPError::http(status, text);

    // Read as the text it decodes to: invalid UTF-8 is replaced, not refused.
    const QJsonObject response = responseFor(id, text.toUtf8());
    // Looked at before the result, so an answer holding both counts as a failure. An error that is
    // null or not an object is passed over.
    const QJsonValue error = response.value(QLatin1String("error"));
    if (error.isObject()) {
        const QJsonValue message = error.toObject().value(QLatin1String("message"));
        throw MCPError::rpc(message.isString() ? message.toString() : QStringLiteral("unknown"));
    }
    const QJsonValue result = response.value(QLatin1String("result"));
    if (!result.isObject())
        throw MCPError::malformed(QStringLiteral("no result field"));
    return result.toObject();
}

// Completes the handshake once, however many callers arrive together: the first runs it, and the
// others await its future. Waiters rely on the session made with the first caller's token. After a
// failure nothing is remembered, so the next call tries again.
QCoro::Task<> PeecMCP::ensureInitialized(QString token)
{
    if (m_initialized)
        co_return;
    if (m_handshakeInFlight) {
        // A copy, because the member is reset before the future finishes.
        QFuture<int> running = *m_handshakeInFlight;
        co_await running;
        co_return;
    }
    QPointer<PeecMCP> self(this);
    QPromise<int> promise;
    promise.start();
    m_handshakeInFlight = promise.future();
    try {
        co_await handshake(token);
        // Reset before the promise finishes, so that a waiter which resumes and needs a new
        // handshake does not find this one still registered.
        if (self)
            m_handshakeInFlight.reset();
        // The value means nothing; it only lets the waiters complete.
        promise.addResult(0);
        promise.finish();
    } catch (...) {
        if (self)
            m_handshakeInFlight.reset();
        // Stored for the waiters, while the rethrow below delivers the same failure to the caller
        // that ran the handshake.
        promise.setException(std::current_exception());
        promise.finish();
        throw;
    }
}

// Opens a session in two exchanges: initialize, whose answer brings the session id and protocol
// version, then the initialized notification. m_initialized is set only after both, so a failure
// at either step makes the next call start over.
QCoro::Task<> PeecMCP::handshake(QString token)
{
    QPointer<PeecMCP> self(this);
    // makeRequest would otherwise attach the old session to the initialize request.
    m_sessionId.clear();
    const QJsonObject params{
        {QStringLiteral("protocolVersion"), QStringLiteral("2025-06-18")},
        {QStringLiteral("capabilities"), QJsonObject()},
        {QStringLiteral("clientInfo"), QJsonObject{{QStringLiteral("name"), QStringLiteral("Vantorel")},
                                                   {QStringLiteral("version"), QStringLiteral("0.1")}}},
    };
    const qint64 id = m_nextID++;
    const QJsonObject body{
        {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
        {QStringLiteral("id"), id},
        {QStringLiteral("method"), QStringLiteral("initialize")},
        {QStringLiteral("params"), params},
    };
    const http::StreamLimits limits = m_limits;
    http::ReplyPtr reply(http::post(makeRequest(token), QJsonDocument(body).toJson(QJsonDocument::Compact)));
    const QByteArray bytes = co_await http::readAll(reply.get(), limits);
    const int status = http::statusCode(reply.get());
    if (status == 401 && self)
        Q_EMIT self->tokenRefused(token);
    const QJsonObject result = resultFromAnswer(id, status, bytes);
    // The header may be missing. The empty id passes the checks below, and later requests then go
    // without session headers; a 404 to them is a plain error, not an ended session.
    const QByteArray sessionId = reply->rawHeader("Mcp-Session-Id");
    // Sent back in a header: only visible ASCII, as the transport defines it.
    const bool visible = std::all_of(sessionId.begin(), sessionId.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
    if (!visible || sessionId.size() > 1024)
        throw MCPError::malformed(QStringLiteral("the session id is not visible ASCII"));
    if (!self)
        throw objectGone();
    const QJsonValue version = result.value(QLatin1String("protocolVersion"));
    // The server may settle on another version than the one offered; later requests must name the
    // one it chose.
    m_protocolVersion =
        version.isString() && !version.toString().isEmpty() ? version.toString().toLatin1() : QByteArray("2025-06-18");
    // Stored before the notification is built, since that request has to carry the new session.
    // The token is kept for reset, which ends the session with it.
    m_sessionId = sessionId;
    m_sessionToken = token;

    // The notification has no answer but its status (202).
    const QJsonObject initialized{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                  {QStringLiteral("method"), QStringLiteral("notifications/initialized")}};
    http::ReplyPtr notice(http::post(makeRequest(token), QJsonDocument(initialized).toJson(QJsonDocument::Compact)));
    const QByteArray noticeBody = co_await http::readAll(notice.get(), limits);
    const int noticeStatus = http::statusCode(notice.get());
    if (noticeStatus == 401 && self)
        Q_EMIT self->tokenRefused(token);
    // A status of 0 is let through here, whereas resultFromAnswer treats it as a failure.
    if (noticeStatus != 0 && (noticeStatus < 200 || noticeStatus > 299))
        throw MCPError::http(noticeStatus, QString::fromUtf8(noticeBody));
    if (!self)
        throw objectGone();
    m_initialized = true;
    logInfo(LogCategory::PeecMCP, QStringLiteral("mcp initialized"));
}

// The source is asked for every call instead of keeping a token here, so a renewed token is picked
// up by the next call. An empty source means nobody is signed in.
QCoro::Task<QString> PeecMCP::accessToken()
{
    // The frame keeps its own copy: the source may be replaced meanwhile.
    const AccessTokenSource source = m_tokenSource;
    if (!source)
        throw Error(kPeecNotSignedInMessage);
    co_return co_await source();
}

// Returns the token it passed to the handshake, so that the caller sends its request with the same
// one. Callers check for themselves that the object still exists afterwards.
QCoro::Task<QString> PeecMCP::prepare()
{
    QPointer<PeecMCP> self(this);
    const QString token = co_await accessToken();
    if (!self)
        throw objectGone();
    co_await ensureInitialized(token);
    co_return token;
}

// Runs a tool by name and returns the text of its first content element. Failures are thrown to
// the caller and leave lastError alone, unlike in the refresh methods.
QCoro::Task<QString> PeecMCP::callTool(QString name, QJsonObject arguments)
{
    QPointer<PeecMCP> self(this);
    const QString token = co_await prepare();
    if (!self)
        throw objectGone();
    const QJsonObject result =
        co_await sendRequest(QStringLiteral("tools/call"), toolCallParams(name, arguments), token);

    const QJsonValue content = result.value(QLatin1String("content"));
    const QJsonArray elements = content.toArray();
    // True for an empty array as well; that case is caught below because there is no text.
    const bool allObjects =
        std::all_of(elements.begin(), elements.end(), [](const QJsonValue &v) { return v.isObject(); });
    const QJsonValue text = elements.isEmpty() ? QJsonValue() : elements.at(0).toObject().value(QLatin1String("text"));
    if (!content.isArray() || !allObjects || !text.isString())
        throw MCPError::malformed(QStringLiteral("tool call returned no text content"));
    logInfo(LogCategory::PeecMCP, QStringLiteral("called tool %{public}s — %{public}ld chars"),
            {name, QString::number(codePointCount(text.toString()))});
    co_return text.toString();
}

void PeecMCP::publishFailure(const QString &logFormat, const std::exception &error)
{
    const QString description = describe(error);
    setLastError(description);
    logError(LogCategory::PeecMCP, logFormat, {description});
}

// The common course of the refresh methods: loading flag on, token and handshake, fetch, publish,
// flag off. An exception from any of these steps ends up in lastError and the log instead of
// reaching the caller, and data published earlier stays. Once the object is gone the coroutine
// simply ends, without touching the flag.
QCoro::Task<> PeecMCP::runRefresh(void (PeecMCP::*loading)(bool), QString failureLogFormat, RefreshFetch fetch,
                                  RefreshPublish publish)
{
    QPointer<PeecMCP> self(this);
    (this->*loading)(true);
    try {
        const QString token = co_await prepare();
        if (!self)
            co_return;
        // The coroutine started by `fetch` reads its captures from the closure, so the closure has
        // to outlive it. It does because `fetch` is a by-value parameter held in this frame.
        const QList<QJsonObject> answers = co_await fetch(token);
        if (!self)
            co_return;
        publish(answers);
    } catch (const std::exception &error) {
        if (!self)
            co_return;
        // Failures thrown by `publish` come here too, such as the malformed tools list in
        // refreshTools.
        publishFailure(failureLogFormat, error);
    }
    (this->*loading)(false);
}

QCoro::Task<> PeecMCP::refreshTools()
{
    return runRefresh(
        &PeecMCP::setIsLoading, QStringLiteral("refreshTools failed — %{private}s"),
        [this](QString token) -> QCoro::Task<QList<QJsonObject>> {
            QJsonObject answer = co_await sendRequest(QStringLiteral("tools/list"), QJsonObject(), token);
            co_return QList<QJsonObject>{std::move(answer)};
        },
        [this](const QList<QJsonObject> &answers) {
            const QJsonValue toolsValue = answers.at(0).value(QLatin1String("tools"));
            const QJsonArray elements = toolsValue.toArray();
            if (!toolsValue.isArray() ||
                !std::all_of(elements.begin(), elements.end(), [](const QJsonValue &v) { return v.isObject(); }))
                throw MCPError::malformed(QStringLiteral("tools array missing"));
            QList<MCPTool> tools;
            for (const auto &element : elements) {
                // An entry parseTool cannot read is skipped, while an element that is not an
                // object has already failed the whole list above.
                if (auto tool = parseTool(element.toObject()))
                    tools.append(*tool);
            }
            setTools(tools);
            setLastError(std::nullopt);
            logInfo(LogCategory::PeecMCP, QStringLiteral("fetched %{public}ld tools"), {QString::number(tools.size())});
        });
}

QCoro::Task<> PeecMCP::refreshProjects()
{
    return runRefresh(
        &PeecMCP::setIsLoading, QStringLiteral("refreshProjects failed — %{private}s"),
        [this](QString token) -> QCoro::Task<QList<QJsonObject>> {
            // Projects come from a tool, so this goes through tools/call, unlike the tool list,
            // which has a method of its own.
            QJsonObject answer = co_await sendRequest(QStringLiteral("tools/call"),
                                                      toolCallParams(McpToolName::ListProjects, QJsonObject()), token);
            co_return QList<QJsonObject>{std::move(answer)};
        },
        [this](const QList<QJsonObject> &answers) {
            const QList<Project> projects = parseProjects(answers.at(0));
            setProjects(projects);
            setLastError(std::nullopt);
            logInfo(LogCategory::PeecMCP, QStringLiteral("fetched %{public}ld projects"),
                    {QString::number(projects.size())});
        });
}

QCoro::Task<> PeecMCP::refreshBrandReport(QString projectID)
{
    // This function is not a coroutine, so it must return a task of its own: one that is already
    // finished. Neither the loading flag nor the last report changes.
    if (projectID.isEmpty())
        return []() -> QCoro::Task<> { co_return; }();
    // Computed once, before anything is sent, so that the requests and the published report name
    // the same days even if midnight passes meanwhile.
    const ReportWindows windows = reportWindows(m_now());
    return runRefresh(
        &PeecMCP::setIsLoadingMetrics, QStringLiteral("refreshBrandReport failed — %{private}s"),
        [this, projectID, windows](QString token) -> QCoro::Task<QList<QJsonObject>> {
            const QString tool = McpToolName::GetBrandReport;
            // Both requests are on the wire before either answer is awaited. When
            // the first fails, the second runs on unobserved and is dropped.
            QCoro::Task<QJsonObject> currentCall = sendRequest(
                QStringLiteral("tools/call"),
                toolCallParams(tool, windowArguments(projectID, windows.currentStart, windows.currentEnd)), token);
            QCoro::Task<QJsonObject> previousCall = sendRequest(
                QStringLiteral("tools/call"),
                toolCallParams(tool, windowArguments(projectID, windows.previousStart, windows.previousEnd)), token);
            QJsonObject current = co_await currentCall;
            QJsonObject previous = co_await previousCall;
            co_return QList<QJsonObject>{std::move(current), std::move(previous)};
        },
        [this, projectID, windows](const QList<QJsonObject> &answers) {
            // The order follows the list returned by the fetch: current first, then previous.
            // Swapping them would reverse the sign of every delta.
            const QList<BrandMetrics> brands =
                mergeDeltas(parseBrandReport(answers.at(0)), parseBrandReport(answers.at(1)));
            setBrandReport(BrandReport{projectID, windows.currentStart, windows.currentEnd, brands});
            setLastError(std::nullopt);
            logInfo(LogCategory::PeecMCP, QStringLiteral("fetched brand report — %{public}ld brands with deltas"),
                    {QString::number(brands.size())});
        });
}

QCoro::Task<> PeecMCP::refreshActions(QString projectID)
{
    if (projectID.isEmpty())
        return []() -> QCoro::Task<> { co_return; }();
    // Only the current window is used; actions are not compared with the week before.
    const ReportWindows windows = reportWindows(m_now());
    return runRefresh(
        &PeecMCP::setIsLoadingActions, QStringLiteral("refreshActions failed — %{private}s"),
        [this, projectID, windows](QString token) -> QCoro::Task<QList<QJsonObject>> {
            QJsonObject answer = co_await sendRequest(
                QStringLiteral("tools/call"),
                toolCallParams(McpToolName::GetActions,
                               windowArguments(projectID, windows.currentStart, windows.currentEnd)),
                token);
            co_return QList<QJsonObject>{std::move(answer)};
        },
        [this](const QList<QJsonObject> &answers) {
            const QJsonObject &result = answers.at(0);
            // An answer that cannot be read empties the list but is not shown as an error.
            const QJsonValue first = result.value(QLatin1String("content")).toArray().at(0);
            const QJsonValue text = first.toObject().value(QLatin1String("text"));
            if (text.isString())
                logDebug(LogCategory::PeecMCP, QStringLiteral("get_actions payload — %{private}s"),
                         {leftCodePoints(text.toString(), 800)});
            // Caught here and not in runRefresh, which would keep the old actions and show every
            // failure as an error.
            try {
                const QList<Action> actions = parseActions(result);
                setActions(actions);
                logInfo(LogCategory::PeecMCP, QStringLiteral("fetched %{public}ld actions"),
                        {QString::number(actions.size())});
            } catch (const MCPError &error) {
                setActions({});
                // The server's own failure is shown; an unreadable payload is not.
                if (error.kind() == MCPError::Kind::tool)
                    publishFailure(QStringLiteral("get_actions failed — %{private}s"), error);
                else
                    logError(LogCategory::PeecMCP, QStringLiteral("parseActions failed — %{private}s"),
                             {describe(error)});
            } catch (const std::exception &error) {
                setActions({});
                logError(LogCategory::PeecMCP, QStringLiteral("parseActions failed — %{private}s"), {describe(error)});
            }
        });
}

// Returns the object to its state before the first call, so the next one starts with a handshake.
// The DELETE request is built before the session fields are cleared, because makeRequest reads the
// id and the token comes from m_sessionToken; the stored tokens may already be deleted, as in
// disconnectPeec.
void PeecMCP::reset()
{
    setTools({});
    setProjects({});
    setActions({});
    setBrandReport(std::nullopt);
    setLastError(std::nullopt);
    if (!m_sessionId.isEmpty()) {
        // Nobody waits for the answer; the reply deletes itself.
        QNetworkRequest request = makeRequest(m_sessionToken);
        QNetworkReply *reply = http::manager().sendCustomRequest(request, "DELETE");
        QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
        logInfo(LogCategory::PeecMCP, QStringLiteral("mcp session ended"));
    }
    m_sessionId.clear();
    m_sessionToken.clear();
    m_initialized = false;
}

// Like the setters below, it ignores an equal value, so a refresh that brings the same data causes
// no signal. The member is assigned before the signal, so receivers already read the new value.
void PeecMCP::setTools(const QList<MCPTool> &value)
{
    if (m_tools == value)
        return;
    m_tools = value;
    Q_EMIT toolsChanged();
}

void PeecMCP::setProjects(const QList<Project> &value)
{
    if (m_projects == value)
        return;
    m_projects = value;
    Q_EMIT projectsChanged();
}

void PeecMCP::setBrandReport(const std::optional<BrandReport> &value)
{
    if (m_brandReport == value)
        return;
    m_brandReport = value;
    Q_EMIT brandReportChanged();
}

void PeecMCP::setActions(const QList<Action> &value)
{
    if (m_actions == value)
        return;
    m_actions = value;
    Q_EMIT actionsChanged();
}

// Used by refreshTools and refreshProjects; the brand report and the actions have flags of their
// own, so a view can show each as busy separately.
void PeecMCP::setIsLoading(bool value)
{
    if (m_isLoading == value)
        return;
    m_isLoading = value;
    Q_EMIT isLoadingChanged();
}

void PeecMCP::setIsLoadingMetrics(bool value)
{
    if (m_isLoadingMetrics == value)
        return;
    m_isLoadingMetrics = value;
    Q_EMIT isLoadingMetricsChanged();
}

void PeecMCP::setIsLoadingActions(bool value)
{
    if (m_isLoadingActions == value)
        return;
    m_isLoadingActions = value;
    Q_EMIT isLoadingActionsChanged();
}

// The same text twice in a row gives only one signal. Passing std::nullopt clears the error.
void PeecMCP::setLastError(const std::optional<QString> &value)
{
    if (m_lastError == value)
        return;
    m_lastError = value;
    Q_EMIT lastErrorChanged();
}

} // namespace vantorel
