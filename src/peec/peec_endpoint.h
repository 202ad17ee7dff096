#pragma once
// The Peec AI MCP endpoint and the names of the MCP tools the application calls.
#include <QString>
#include <QUrl>

namespace vantorel {

// Path "/mcp"; built in, overridden by VANTOREL_PEEC_URL. Its origin also
// serves the OAuth endpoints.
QUrl peecMcpEndpoint();

namespace McpToolName {
inline const QString ListProjects = QStringLiteral("list_projects");
inline const QString GetBrandReport = QStringLiteral("get_brand_report");
inline const QString GetActions = QStringLiteral("get_actions");
} // namespace McpToolName

} // namespace vantorel
