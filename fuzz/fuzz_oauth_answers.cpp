// Answers of the sign-in server's token and registration endpoints: either
// read whole, within their rules, or refused with a DecodingError.
#include "fuzz_support.h"
#include "peec/peec_oauth.h"
#include "platform/error.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body = fuzz::bytes(data, size).toByteArray();
    try {
        const OAuthTokens tokens = decodeTokenAnswer(body);
        FUZZ_EXPECT(!tokens.accessToken.isEmpty());
        FUZZ_EXPECT(!tokens.expiresIn ||
                    (*tokens.expiresIn >= 0 && *tokens.expiresIn <= PeecOAuth::kMaxExpiresInSeconds));
    } catch (const DecodingError &) {
    }
    try {
        const ClientRegistration registration = decodeRegistrationAnswer(body);
        FUZZ_EXPECT(!registration.clientId.isEmpty());
    } catch (const DecodingError &) {
    }
    return 0;
}
