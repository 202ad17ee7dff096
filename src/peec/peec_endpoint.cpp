/*
 * Takes the endpoint from the environment, or the built-in one when the variable is unset or
 * empty.
 */
#include "peec/peec_endpoint.h"

namespace vantorel {

QUrl peecMcpEndpoint()
{
    const QString value = qEnvironmentVariable("VANTOREL_PEEC_URL");
    return QUrl(value.isEmpty() ? QStringLiteral(VANTOREL_PEEC_MCP_URL) : value);
}

} // namespace vantorel
