/*
 * Carries requests to the running tray instance as a request name, a space and compact JSON, and
 * turns replies into JSON objects. Store requests fall back to opening the store in this process
 * when no instance answers. Failures in parsing a reply or opening the store take the same form as
 * a refusal, an object with "ok" false and an "error" text, which answerError reads.
 */
#include "app/cli/store_access.h"

#include "model/app_context.h"
#include "model/store_requests.h"
#include "platform/error.h"
#include "platform/instance/tray_instance.h"

#include <QJsonDocument>

namespace vantorel::cli {

// If given, viaTray tells who handled the request; it is true even when the tray's reply was
// unusable. In that case the store isn't opened here.
QJsonObject storeRequest(AppContext &context, const QJsonObject &request, bool *viaTray, bool withScheduler)
{
    const QByteArray line = QByteArray(kStoreRequestName) + ' ' + QJsonDocument(request).toJson(QJsonDocument::Compact);
    if (const auto answer = askRunningInstance(line)) {
        if (viaTray)
            *viaTray = true;
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(*answer, &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
            return QJsonObject{{QStringLiteral("ok"), false},
                               {QStringLiteral("error"),
                                *answer == "unknown"
                                    ? QStringLiteral("The running Vantorel does not take this request; quit and "
                                                     "start it again.")
                                    : QStringLiteral("The running Vantorel did not answer.")}};
        }
        return document.object();
    }
    if (viaTray)
        *viaTray = false;
    try {
        // Without withScheduler the handler gets a null scheduler.
        StoreRequests requests(context.store(), context.clock(), withScheduler ? &context.scheduler() : nullptr);
        return requests.handle(request);
    } catch (const Error &error) {
        return QJsonObject{
            {QStringLiteral("ok"), false},
            {QStringLiteral("error"), QStringLiteral("Could not open the store: ") + error.description()}};
    }
}

// nullopt means no instance answered or it doesn't know the request, so the caller may do the work
// itself. An unreadable reply gives an error object instead.
std::optional<QJsonObject> askTray(const QByteArray &line, std::chrono::milliseconds answerWait)
{
    const auto answer = askRunningInstance(line, answerWait);
    if (!answer || *answer == "unknown")
        return std::nullopt;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(*answer, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return QJsonObject{{QStringLiteral("ok"), false},
                           {QStringLiteral("error"), QStringLiteral("The running Vantorel did not answer.")}};
    return document.object();
}

bool changeSettingsThroughTray(const QJsonObject &change)
{
    const auto answer =
        askTray(QByteArray(kSettingsRequestName) + ' ' + QJsonDocument(change).toJson(QJsonDocument::Compact));
    // A missing or non-boolean "ok" counts as false.
    return answer && answer->value(QLatin1String("ok")).toBool();
}

QString answerError(const QJsonObject &answer)
{
    const QString error = answer.value(QLatin1String("error")).toString();
    return error.isEmpty() ? QStringLiteral("The request failed.") : error;
}

} // namespace vantorel::cli
