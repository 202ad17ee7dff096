// Anthropic's events as the client reads them: the input is parsed as an
// event stream, every event's data goes through the event reader, text deltas
// grow the reply the way the provider grows it, and the reply must equal the
// plain concatenation.
#include "fuzz_support.h"
#include "platform/cumulative_text.h"
#include "platform/http/event_stream.h"
#include "providers/anthropic_provider.h"

#include <QList>

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // What the consumer holds on to: nothing, the last value, or all of them.
    const int keeps = data[0] % 3;
    CumulativeText reply;
    QString plain;
    QList<QString> held;
    QList<QString> heldExpected;
    QList<http::ServerEvent> events;
    try {
        events = http::parseEventStream(fuzz::bytes(data + 1, size - 1), 4096);
    } catch (const http::StreamError &) {
        return 0;
    }
    for (const http::ServerEvent &serverEvent : events) {
        const AnthropicStreamEvent event = anthropicStreamEvent(serverEvent.data);
        switch (event.kind) {
        case AnthropicStreamEvent::Kind::text: {
            reply.append(event.text);
            plain += event.text;
            const QString value = reply.snapshot();
            FUZZ_EXPECT(value == plain);
            if (keeps == 1) {
                held = {value};
                heldExpected = {plain};
            } else if (keeps == 2 && held.size() < 64) {
                held.append(value);
                heldExpected.append(plain);
            }
            FUZZ_EXPECT(held == heldExpected);
            break;
        }
        case AnthropicStreamEvent::Kind::error: {
            const QString description = AnthropicError::api(event.text).description();
            FUZZ_EXPECT(description.startsWith(QStringLiteral("Anthropic API error: ")));
            FUZZ_EXPECT(codePointCount(description) <= 21 + 160);
            break;
        }
        case AnthropicStreamEvent::Kind::skip:
        case AnthropicStreamEvent::Kind::messageStop:
        case AnthropicStreamEvent::Kind::done:
            FUZZ_EXPECT(event.text.isEmpty());
            break;
        }
    }
    FUZZ_EXPECT(reply.text() == plain);
    return 0;
}
