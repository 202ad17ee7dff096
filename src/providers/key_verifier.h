#pragma once
// "Save & verify" of the Anthropic API key: the key is stored first, then
// checked with a one-token request whose outcome becomes a status text. The
// settings window and `vantorel key verify` share it.
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

namespace vantorel {

class Keychain;

struct APIKeyStatus {
    enum class Kind { invalid, idle, verifying, valid };
    Kind kind = Kind::idle;
    QString message; // for invalid

    static APIKeyStatus invalid(QString message) { return {Kind::invalid, std::move(message)}; }
    static APIKeyStatus idle() { return {}; }
    static APIKeyStatus verifying() { return {Kind::verifying, {}}; }
    static APIKeyStatus valid() { return {Kind::valid, {}}; }

    // "invalid", "idle", "verifying", "valid".
    QString rawValue() const;
    // What the status indicator says: nothing, "Verifying…", "Connected" or the message.
    QString text() const;

    friend bool operator==(const APIKeyStatus &, const APIKeyStatus &) = default;
};

class KeyVerifier {
public:
    // `endpoint`: the Anthropic Messages endpoint. The keychain must outlive the verifier.
    KeyVerifier(Keychain &keychain, QUrl endpoint);

    // White space and line breaks trimmed from both ends of the typed key.
    static QString normalizedKey(const QString &typed);
    // Stores normalizedKey(typed) under "anthropic.api_key" (whatever the
    // outcome of the check), then checks it; a key the credential store
    // refused is invalid with the store's message. Never throws.
    QCoro::Task<APIKeyStatus> saveAndVerify(QString typed);
    // The check alone: one request with max_tokens 1, body not read. Never throws.
    static QCoro::Task<APIKeyStatus> check(QString key, QUrl endpoint);

private:
    Keychain &m_keychain;
    QUrl m_endpoint;
};

} // namespace vantorel
