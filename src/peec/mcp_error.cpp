#include "peec/mcp_error.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace vantorel {

MCPError::MCPError(Kind kind, int code, QString description)
    : Error(std::move(description))
    , m_kind(kind)
    , m_code(code)
{
}

MCPError MCPError::http(int code, const QString &body)
{
    // A refused token has one next step, whatever the body says.
    if (code == 401)
        return MCPError(Kind::http, code, kPeecSignedOutMessage);
    return MCPError(Kind::http, code, QStringLiteral("HTTP %1: %2").arg(code).arg(leftCodePoints(body, 200)));
}

MCPError MCPError::rpc(const QString &message)
{
    return MCPError(Kind::rpc, 0, QStringLiteral("MCP error: ") + message);
}

MCPError MCPError::malformed(const QString &detail)
{
    return MCPError(Kind::malformed, 0, QStringLiteral("Malformed response (") + detail + QLatin1Char(')'));
}

MCPError MCPError::tool(const QString &message) { return MCPError(Kind::tool, 0, message); }

QJsonValue parseJsonText(const QByteArray &utf8)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(utf8, &error);
    if (error.error == QJsonParseError::NoError) {
        if (document.isObject())
            return document.object();
        return document.array();
    }
    // QJsonDocument takes only objects and arrays at the top level; a lone
    // scalar is still valid JSON. "[" text "]" holding exactly one element
    // means the text was exactly one JSON value.
    QJsonParseError wrappedError;
    const QJsonDocument wrapped = QJsonDocument::fromJson('[' + utf8 + ']', &wrappedError);
    if (wrappedError.error == QJsonParseError::NoError && wrapped.array().size() == 1)
        return wrapped.array().at(0);
    throw JsonParseError(
        QStringLiteral("The data is not valid JSON (%1 at offset %2).").arg(error.errorString()).arg(error.offset));
}

} // namespace vantorel
