#pragma once
// Failures of the Peec AI MCP conversation: MCPError for HTTP, JSON-RPC and
// unexpected answers, JsonParseError for text that is not JSON at all.
#include "platform/error.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>

namespace vantorel {

// What a refused token (HTTP 401) and a missing one read as, wherever they
// are met; the command line adds its next step to exactly these.
inline const QString kPeecSignedOutMessage = QStringLiteral("Peec AI signed you out. Connect again.");
inline const QString kPeecNotSignedInMessage = QStringLiteral("Not signed in to Peec.");

class MCPError : public Error {
public:
    enum class Kind { http, rpc, malformed, tool };

    // "HTTP <code>: " + the first 200 characters of body; for 401, "Peec AI
    // signed you out. Connect again.".
    static MCPError http(int code, const QString &body);
    // "MCP error: " + message.
    static MCPError rpc(const QString &message);
    // "Malformed response (" + detail + ")".
    static MCPError malformed(const QString &detail);
    // A tool result flagged isError: the server's own message.
    static MCPError tool(const QString &message);

    Kind kind() const { return m_kind; }
    int code() const { return m_code; }

private:
    MCPError(Kind kind, int code, QString description);
    Kind m_kind;
    int m_code;
};

// The JSON reader's own complaint about text that is not JSON.
class JsonParseError : public Error {
public:
    using Error::Error;
};

// Parses one JSON text of any kind (object, array or scalar); throws
// JsonParseError when it is not valid JSON.
QJsonValue parseJsonText(const QByteArray &utf8);

} // namespace vantorel
