// The result tables of the Peec AI tools: the input is the text of a
// "tools/call" result's first content element, and also, when it is a JSON
// object, a whole result and a "tools/list" element.
#include "fuzz_support.h"
#include "peec/peec_records.h"
#include "platform/error.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace vantorel;

namespace {

template <typename Parse> void parseGuarded(Parse parse, const QJsonObject &result)
{
    try {
        (void)parse(result);
    } catch (const Error &error) {
        FUZZ_EXPECT(!error.description().isEmpty());
    }
}

void parseAll(const QJsonObject &result)
{
    parseGuarded(parseProjects, result);
    parseGuarded(parseActions, result);
    try {
        for (const BrandMetrics &brand : parseBrandReport(result))
            (void)toJson(brand);
    } catch (const Error &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytes(data, size).toByteArray();
    const QJsonObject asText{
        {QStringLiteral("content"), QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                                           {QStringLiteral("text"), QString::fromUtf8(input)}}}}};
    parseAll(asText);

    const QJsonDocument document = QJsonDocument::fromJson(input);
    if (document.isObject()) {
        parseAll(document.object());
        // A tool exactly when "name" is a string, the empty one included.
        const QJsonValue name = document.object().value(QLatin1String("name"));
        const auto tool = parseTool(document.object());
        FUZZ_EXPECT(tool.has_value() == name.isString());
        if (tool)
            FUZZ_EXPECT(tool->name == name.toString());
    }
    return 0;
}
