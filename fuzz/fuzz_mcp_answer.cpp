// An answer of the Peec AI MCP endpoint: the JSON-RPC response handling
// (event stream or JSON), under the status the first byte picks.
#include "fuzz_support.h"
#include "peec/peec_mcp.h"
#include "platform/error.h"

#include <iterator>

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static const int statuses[] = {200, 200, 200, 204, 299, 0, 302, 401, 500};
    const int status = statuses[data[0] % std::size(statuses)];
    const QByteArray body = fuzz::bytes(data + 1, size - 1).toByteArray();

    try {
        const QJsonObject result = PeecMCP::resultFromAnswer(1, status, body);
        FUZZ_EXPECT(status >= 200 && status <= 299);
        (void)result.keys();
    } catch (const Error &error) {
        FUZZ_EXPECT(!error.description().isEmpty());
    }
    return 0;
}
