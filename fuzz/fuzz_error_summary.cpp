// Error bodies of the OAuth endpoints and of Anthropic: the summaries keep
// their length limits whatever the body holds.
#include "fuzz_support.h"
#include "peec/peec_oauth.h"
#include "providers/anthropic_provider.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body = fuzz::bytes(data, size).toByteArray();
    const QString oauth = summarizeErrorBody(body);
    FUZZ_EXPECT(codePointCount(oauth) <= 120);
    const QString anthropic = anthropicErrorSummary(body);
    FUZZ_EXPECT(codePointCount(anthropic) <= 160);
    const QString description = AnthropicError::http(500, QString::fromUtf8(body)).description();
    FUZZ_EXPECT(description.startsWith(QStringLiteral("Anthropic HTTP 500: ")));
    return 0;
}
