#pragma once
// The on-device language model, stood in for by a local chat-model server
// that speaks the OpenAI-compatible API (Ollama, llama.cpp's server, LM
// Studio, vLLM): which server and model to use, and whether it is available.
#include <QObject>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

namespace vantorel {

class Settings;

// The server's base URL (".../v1") and the model name sent with each request.
struct OnDeviceModelConfig {
    QUrl endpoint;
    QString model;

    // The endpoint as written in the settings (for messages).
    QString endpointText() const;
    // endpoint + "/" + path, whatever trailing slash the endpoint has.
    QUrl url(const QString &path) const;

    // "ondevice.endpoint" and "ondevice.model" as stored now.
    static OnDeviceModelConfig fromSettings(const Settings &settings);

    friend bool operator==(const OnDeviceModelConfig &, const OnDeviceModelConfig &) = default;
};

// Available, or unavailable for one reason. The stand-in only ever reports
// `other`; the first three reasons exist because the interface names them.
struct OnDeviceAvailability {
    enum class Reason { available, deviceNotEligible, appleIntelligenceNotEnabled, modelNotReady, other };

    Reason reason = Reason::available;
    QString text; // for `other`: what is wrong, in a phrase

    bool isAvailable() const { return reason == Reason::available; }
    static OnDeviceAvailability available() { return {}; }
    static OnDeviceAvailability other(QString text) { return {Reason::other, std::move(text)}; }

    friend bool operator==(const OnDeviceAvailability &, const OnDeviceAvailability &) = default;
};

// Answers "is the model available?" at once from a cached answer, and
// refreshes that answer with a short probe: GET <endpoint>/models, at most one
// second. Available means the server answered with a model list that holds
// the configured model.
class OnDeviceModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isAvailable READ isAvailable NOTIFY availabilityChanged)

public:
    static constexpr int kProbeTimeoutMs = 1000;
    static constexpr qint64 kProbeMaxAnswerBytes = qint64(1) << 20;

    explicit OnDeviceModel(Settings &settings, QObject *parent = nullptr);

    OnDeviceModelConfig config() const;
    // The last probe's answer; before the first probe, "not checked yet".
    const OnDeviceAvailability &availability() const { return m_availability; }
    bool isAvailable() const { return m_availability.isAvailable(); }

    // Probes the server and returns (and caches) the fresh answer. Never throws.
    QCoro::Task<OnDeviceAvailability> refreshAvailability();

    // The probe itself, for a given server and model.
    static QCoro::Task<OnDeviceAvailability> probe(OnDeviceModelConfig config);

    // Whether a model list entry names `model`. Ollama lists "llama3.2:latest"
    // for "llama3.2", so a missing tag matches ":latest".
    static bool sameModel(const QString &listed, const QString &model);

Q_SIGNALS:
    void availabilityChanged();

private:
    void setAvailability(const OnDeviceAvailability &value);

    Settings &m_settings;
    OnDeviceAvailability m_availability;
    quint64 m_probeGeneration = 0;
};

} // namespace vantorel
