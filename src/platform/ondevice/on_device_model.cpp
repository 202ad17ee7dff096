/*
 * Decides whether the configured model can be used by asking the server for its model list, and
 * caches the answer. A change to either of the two settings starts a new probe; its result is
 * stored only if no newer probe has begun meanwhile, and a signal goes out only when the stored
 * answer differs. The probe works on its own copy of the configuration and turns bad addresses,
 * network failures and odd replies into an unavailable answer with a reason.
 */
#include "platform/ondevice/on_device_model.h"

#include "platform/error.h"
#include "platform/http/event_stream.h"
#include "platform/http/http.h"
#include "platform/log/log.h"
#include "platform/settings/settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QPointer>

#include <qcoro/qcoronetworkreply.h>

#include <memory>

namespace vantorel {

QString OnDeviceModelConfig::endpointText() const { return endpoint.toString(); }

QUrl OnDeviceModelConfig::url(const QString &path) const
{
    // All trailing slashes go before one is added, so a base ending in /v1, /v1/ or /v1// gives
    // /v1/models for the path "models".
    QString base = endpoint.toString();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return QUrl(base + QLatin1Char('/') + path);
}

OnDeviceModelConfig OnDeviceModelConfig::fromSettings(const Settings &settings)
{
    return {QUrl(settings.onDeviceEndpoint()), settings.onDeviceModel()};
}

OnDeviceModel::OnDeviceModel(Settings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_availability(OnDeviceAvailability::other(
          QStringLiteral("the local model server at %1 has not been checked yet").arg(config().endpointText())))
{
    // The returned task is dropped on purpose of the slot's shape: the probe runs on by itself and
    // reports through setAvailability. Having this as context ends the connection with the object.
    connect(&settings, &Settings::changed, this, [this](const QString &key) {
        if (key == SettingsKey::OnDeviceEndpoint || key == SettingsKey::OnDeviceModel)
            refreshAvailability();
    });
}

OnDeviceModelConfig OnDeviceModel::config() const { return OnDeviceModelConfig::fromSettings(m_settings); }

void OnDeviceModel::setAvailability(const OnDeviceAvailability &value)
{
    // Stops a repeated probe with the same outcome from emitting the signal; reason and text both
    // count, so a new explanation does emit it.
    if (m_availability == value)
        return;
    m_availability = value;
    Q_EMIT availabilityChanged();
}

QCoro::Task<OnDeviceAvailability> OnDeviceModel::refreshAvailability()
{
    // The object may be destroyed while the probe is awaited; the guarded pointer then turns null
    // and no member is touched.
    QPointer<OnDeviceModel> self(this);
    // Numbers the probes. If probe 2 starts while probe 1 is waiting, the member reads 2, so probe
    // 1's late answer goes to its own caller but is not cached.
    const quint64 generation = ++m_probeGeneration;
    const OnDeviceAvailability answer = co_await probe(config());
    // A later probe (after a settings change) has the newer answer.
    if (self && generation == m_probeGeneration)
        setAvailability(answer);
    co_return answer;
}

bool OnDeviceModel::sameModel(const QString &listed, const QString &model)
{
    static const QString latest = QStringLiteral(":latest");
    // The tag may be missing on either side, but only ":latest" fills the gap: "llama3.2" matches
    // "llama3.2:latest", not "llama3.2:1b".
    return listed == model || (!model.contains(QLatin1Char(':')) && listed == model + latest) ||
           (!listed.contains(QLatin1Char(':')) && model == listed + latest);
}

QCoro::Task<OnDeviceAvailability> OnDeviceModel::probe(OnDeviceModelConfig config)
{
    const QString where = config.endpointText();
    const QString scheme = config.endpoint.scheme();
    // Checked up front, so an empty or mistyped address gets a message about the address and no
    // request is sent.
    if (!config.endpoint.isValid() || config.endpoint.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        co_return OnDeviceAvailability::other(
            QStringLiteral("the local model server address '%1' is not an http or https URL").arg(where));
    }

    QNetworkRequest request(config.url(QStringLiteral("models")));
    request.setTransferTimeout(kProbeTimeoutMs);
    http::ReplyPtr reply(http::manager().get(request));
    // Logs the detailed cause but returns a plain phrase without it. Capturing where by reference
    // works because both live in this coroutine's frame.
    const auto unreachable = [&where](const QString &why) {
        logInfo(LogCategory::OnDevice, QStringLiteral("probe of %{public}s: no answer (%{public}s)"), {where, why});
        return OnDeviceAvailability::other(QStringLiteral("no local model server answers at %1").arg(where));
    };
    // A model list is a few kilobytes; a server that sends more, or keeps
    // trickling, is not one.
    http::StreamLimits limits;
    limits.maxBodyBytes = kProbeMaxAnswerBytes;
    // The transfer timeout measures a lack of progress, which a trickling server keeps resetting;
    // this bounds the whole answer, at 1000 + 5000 = 6000 ms.
    limits.maxAnswerDuration = std::chrono::milliseconds(kProbeTimeoutMs + 5000);
    QByteArray body;
    try {
        body = co_await http::readAll(reply.get(), limits);
    } catch (const http::StreamError &error) {
        // An oversized body proves that something answered, so it is reported as a wrong kind of
        // server; the other stream failures count as no answer.
        if (error.kind() != http::StreamError::Kind::bodyTooLarge)
            co_return unreachable(error.reason());
        co_return OnDeviceAvailability::other(
            QStringLiteral("the server at %1 did not answer with a model list (%2)").arg(where, error.reason()));
    } catch (const NetworkError &error) {
        co_return unreachable(error.description());
    }
    const int status = http::statusCode(reply.get());
    const QJsonDocument document = QJsonDocument::fromJson(body);
    // A body that is not JSON ends up here as an undefined value, so the isArray test below covers
    // it too.
    const QJsonValue data = document.object().value(QLatin1String("data"));
    if (status < 200 || status > 299 || !data.isArray()) {
        co_return OnDeviceAvailability::other(
            status < 200 || status > 299
                ? QStringLiteral("the server at %1 did not answer with a model list (HTTP %2)").arg(where).arg(status)
                : QStringLiteral("the server at %1 did not answer with a model list").arg(where));
    }
    // An empty list is still a valid answer: the loop finds nothing and the model is reported as
    // not installed.
    for (const QJsonValue &entry : data.toArray()) {
        if (sameModel(entry.toObject().value(QLatin1String("id")).toString(), config.model))
            co_return OnDeviceAvailability::available();
    }
    co_return OnDeviceAvailability::other(
        QStringLiteral("the model '%1' is not installed on the local model server at %2").arg(config.model, where));
}

} // namespace vantorel
