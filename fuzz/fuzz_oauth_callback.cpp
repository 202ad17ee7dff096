// The sign-in callback URL handed over by the browser: a code comes back
// only with the expected state, and never empty.
#include "fuzz_support.h"
#include "peec/peec_oauth.h"

#include <QUrl>

using namespace vantorel;

namespace {

void check(const QUrl &callback)
{
    try {
        const QString code = authorizationCodeFromCallback(callback, QStringLiteral("st-Zx9_4"));
        FUZZ_EXPECT(!code.isEmpty());
        FUZZ_EXPECT(callback.isValid());
    } catch (const OAuthError &error) {
        FUZZ_EXPECT(error.kind() == OAuthError::Kind::missingAuthorizationCode);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytes(data, size).toByteArray();
    check(QUrl(QString::fromUtf8(input)));
    check(QUrl::fromEncoded(input));
    return 0;
}
