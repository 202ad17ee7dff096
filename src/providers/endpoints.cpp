/*
 * Picks the service URLs: a non-empty environment variable wins over the built-in address.
 */
#include "providers/endpoints.h"

namespace vantorel {
namespace {
QUrl fromEnvironment(const char *variable, const char *fallback)
{
    // Unset and set-but-empty both read as empty here, so either gives the fallback.
    const QString value = qEnvironmentVariable(variable);
    return QUrl(value.isEmpty() ? QString::fromUtf8(fallback) : value);
}
} // namespace

QUrl anthropicMessagesEndpoint()
{
    return fromEnvironment("VANTOREL_ANTHROPIC_URL", VANTOREL_ANTHROPIC_MESSAGES_URL);
}

QUrl peecMcpEndpoint() { return fromEnvironment("VANTOREL_PEEC_URL", VANTOREL_PEEC_MCP_URL); }

} // namespace vantorel
