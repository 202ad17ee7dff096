/*
 * Gives the on-device model three tools that differ in names, arguments and wording, while the
 * base class's call() runs them all. call() asks the subclass for the MCP tool name, the approval
 * question and the translated arguments, passes the policy gate and then sends the request. The
 * model fills in camelCase keys and the MCP side receives snake_case ones; the helpers at the top
 * do the shared part of that translation. The context holds guarded pointers that turn null when
 * their objects are destroyed, so call() tests them before use.
 */
#include "providers/peec_data_tools.h"

#include "conversation/tool_approval.h"
#include "conversation/tool_policy.h"
#include "peec/peec_mcp.h"

namespace vantorel {
namespace {

const QString kProjectID = QStringLiteral("projectID");
const QString kStartDate = QStringLiteral("startDate");
const QString kEndDate = QStringLiteral("endDate");
const QString kIncludeInactive = QStringLiteral("includeInactive");
const QString kString = QStringLiteral("string");
const QString kDateStartDescription = QStringLiteral("Start date in YYYY-MM-DD format.");
const QString kDateEndDescription = QStringLiteral("End date in YYYY-MM-DD format.");

// A missing key or a value that is not a string gives an empty string. A bad argument therefore
// shows up as empty text in the approval question and in the MCP call; it does not fail here.
QString text(const QJsonObject &arguments, const QString &key) { return arguments.value(key).toString(); }

QString dateRange(const QJsonObject &arguments)
{
    return text(arguments, kStartDate) + QStringLiteral(" \u2192 ") + text(arguments, kEndDate);
}

// Shared by the two tools that take a project and a date range. The three keys are present even
// when their values are empty, and the dates are passed on as typed by the model, neither parsed
// nor put in order.
QJsonObject reportArguments(const QJsonObject &arguments)
{
    return {{QStringLiteral("project_id"), text(arguments, kProjectID)},
            {QStringLiteral("start_date"), text(arguments, kStartDate)},
            {QStringLiteral("end_date"), text(arguments, kEndDate)}};
}

Error gone() { return Error(QStringLiteral("The Peec AI connection is no longer available.")); }

} // namespace

DataToolContext DataToolContext::shared()
{
    return {&PeecMCP::shared(), &ToolPolicyStore::shared(), &ToolApprovalCoordinator::shared()};
}

PeecDataTool::PeecDataTool(QString name, QString description, DataToolContext context)
    : m_name(std::move(name))
    , m_description(std::move(description))
    , m_context(std::move(context))
{
}

QCoro::Task<QString> PeecDataTool::call(QJsonObject arguments) const
{
    // Everything the call needs is taken before the first suspension.
    const QString tool = mcpToolName();
    QString message = approvalMessage(arguments);
    QJsonObject mcpArgs = mcpArguments(arguments);
    // A local copy of the guarded pointers. From here on the coroutine reads only its own locals,
    // not the tool's members, so resuming after a wait does not depend on the tool object still
    // existing.
    const DataToolContext context = m_context;
    // Both pointers are dereferenced to form the gate's arguments, so they must be tested first.
    // The MCP pointer is left for later, because its state now says nothing about its state after
    // the gate.
    if (!context.policies || !context.approvals)
        throw gone();
    // An exception from the gate leaves call() at this point, so the MCP tool is not reached.
    co_await enforcePolicy(tool, std::move(message), *context.policies, *context.approvals);
    // Tested after the gate, since the connection object may be destroyed while the coroutine is
    // suspended there. The guarded pointer then reads null and the call ends with an error.
    if (!context.mcp)
        throw gone();
    co_return co_await context.mcp->callTool(tool, std::move(mcpArgs));
}

const QString ListProjectsTool::kName = QStringLiteral("list_peec_projects");
const QString ListProjectsTool::kDescription = QStringLiteral(
    "List active Peec AI projects. Call this first if the user's question mentions a project\n"
    "whose ID you don't know yet. Returns a small table with id, name, status.");

ListProjectsTool::ListProjectsTool(QString name, QString description, DataToolContext context)
    : PeecDataTool(std::move(name), std::move(description), std::move(context))
{
}

QList<ToolArgument> ListProjectsTool::arguments() const
{
    return {{kIncludeInactive, QStringLiteral("boolean"),
             QStringLiteral("Set true to include ended or paused projects. Defaults to false.")}};
}

// Differs from kName on purpose of the two audiences: the model calls "list_peec_projects", while
// the policy gate and the MCP call use "list_projects". Changing one does not change the other.
QString ListProjectsTool::mcpToolName() const { return QStringLiteral("list_projects"); }

QString ListProjectsTool::approvalMessage(const QJsonObject &) const
{
    return QStringLiteral("List your Peec AI projects?");
}

QJsonObject ListProjectsTool::mcpArguments(const QJsonObject &arguments) const
{
    // toBool() gives false for a missing value and for one that is not a boolean, even the string
    // "true". This matches the default told to the model, and the key is sent either way.
    return {{QStringLiteral("include_inactive"), arguments.value(kIncludeInactive).toBool()}};
}

const QString GetBrandReportTool::kName = QStringLiteral("get_peec_brand_report");
const QString GetBrandReportTool::kDescription = QStringLiteral(
    "Fetch brand visibility, sentiment, position, and share-of-voice from Peec AI for a\n"
    "project over a date range. Useful for questions like \"how is our brand doing\" or\n"
    "\"what's our share of voice vs competitors\".");

GetBrandReportTool::GetBrandReportTool(QString name, QString description, DataToolContext context)
    : PeecDataTool(std::move(name), std::move(description), std::move(context))
{
}

QList<ToolArgument> GetBrandReportTool::arguments() const
{
    return {{kProjectID, kString,
             QStringLiteral("Peec project ID (starts with 'or_'). Use list_peec_projects to find it.")},
            {kStartDate, kString, kDateStartDescription},
            {kEndDate, kString, kDateEndDescription}};
}

QString GetBrandReportTool::mcpToolName() const { return QStringLiteral("get_brand_report"); }

QString GetBrandReportTool::approvalMessage(const QJsonObject &arguments) const
{
    // The arguments go into the question as they stand, so the user sees the same range that
    // mcpArguments sends on.
    return QStringLiteral("Fetch brand report ") + dateRange(arguments) + QLatin1Char('?');
}

QJsonObject GetBrandReportTool::mcpArguments(const QJsonObject &arguments) const
{
    return reportArguments(arguments);
}

const QString GetActionsTool::kName = QStringLiteral("get_peec_actions");
const QString GetActionsTool::kDescription = QStringLiteral(
    "Get opportunity-scored recommendations for improving brand visibility on AI search engines.\n"
    "Use when the user asks \"what should we do\" or \"how can we improve our visibility\".");

GetActionsTool::GetActionsTool(QString name, QString description, DataToolContext context)
    : PeecDataTool(std::move(name), std::move(description), std::move(context))
{
}

QList<ToolArgument> GetActionsTool::arguments() const
{
    return {{kProjectID, kString, QStringLiteral("Peec project ID (starts with 'or_').")},
            {kStartDate, kString, kDateStartDescription},
            {kEndDate, kString, kDateEndDescription}};
}

QString GetActionsTool::mcpToolName() const { return QStringLiteral("get_actions"); }

QString GetActionsTool::approvalMessage(const QJsonObject &arguments) const
{
    return QStringLiteral("Fetch recommendations ") + dateRange(arguments) + QLatin1Char('?');
}

QJsonObject GetActionsTool::mcpArguments(const QJsonObject &arguments) const
{
    return reportArguments(arguments);
}

OnDeviceTools makePeecDataTools(const DataToolContext &context)
{
    // Each tool receives its own copy of the context, so the caller's context need not outlive the
    // tools. The objects it points to are not kept alive by it.
    return {std::make_shared<ListProjectsTool>(ListProjectsTool::kName, ListProjectsTool::kDescription, context),
            std::make_shared<GetBrandReportTool>(GetBrandReportTool::kName, GetBrandReportTool::kDescription,
                                                 context),
            std::make_shared<GetActionsTool>(GetActionsTool::kName, GetActionsTool::kDescription, context)};
}

OnDeviceTools makePeecDataTools() { return makePeecDataTools(DataToolContext::shared()); }

} // namespace vantorel
