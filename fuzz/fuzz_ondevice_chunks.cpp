// The chunks of a local model server's stream as the session reads them:
// every "data:" line goes into one round until the first failure, then each
// tool call the round collected is decoded against a tool's argument schema.
#include "fuzz_support.h"
#include "platform/ondevice/language_model_session.h"

#include <QList>

using namespace vantorel;

namespace {

class SchemaTool final : public OnDeviceTool {
public:
    QString name() const override { return QStringLiteral("get_peec_brand_report"); }
    QString description() const override { return QStringLiteral("Brand report."); }
    QList<ToolArgument> arguments() const override
    {
        return {{QStringLiteral("projectID"), QStringLiteral("string"), QStringLiteral("Project.")},
                {QStringLiteral("includeInactive"), QStringLiteral("boolean"), QStringLiteral("Inactive too.")}};
    }
    QCoro::Task<QString> call(QJsonObject) const override { co_return QString(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    OnDeviceRound round;
    try {
        for (const QByteArray &line : fuzz::bytes(data, size).toByteArray().split('\n')) {
            if (!line.startsWith("data:"))
                continue;
            const QByteArray payload = line.mid(5).trimmed();
            if (payload == "[DONE]")
                break;
            const QString piece = LanguageModelSession::applyChunk(payload, round, QStringLiteral("fuzz"));
            round.text += piece;
        }
    } catch (const OnDeviceModelError &) {
    }
    FUZZ_EXPECT(round.calls.size() <= LanguageModelSession::kMaxToolCallsPerRound);
    const SchemaTool tool;
    for (const OnDeviceToolCall &call : round.calls) {
        try {
            const QJsonObject decoded = LanguageModelSession::decodeArguments(tool, call.arguments);
            FUZZ_EXPECT(decoded.value(QLatin1String("projectID")).isString());
            FUZZ_EXPECT(decoded.value(QLatin1String("includeInactive")).isBool());
            FUZZ_EXPECT(decoded.size() == 2);
        } catch (const OnDeviceModelError &) {
        }
    }
    return 0;
}
