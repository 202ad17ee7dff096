#pragma once
// Service endpoints: built-in defaults, overridden from the environment.
#include <QUrl>

namespace vantorel {

// The Anthropic Messages endpoint (VANTOREL_ANTHROPIC_URL overrides it).
QUrl anthropicMessagesEndpoint();
// The Peec AI MCP endpoint, path "/mcp" (VANTOREL_PEEC_URL overrides it). Its
// origin also serves the OAuth endpoints.
QUrl peecMcpEndpoint();

} // namespace vantorel
