/*
 * Offers Peec AI queries as tools that a language model can call. A table of specs holds what
 * differs between them: the description and parameters the model sees, the question put to the
 * user, and the mapping to the MCP tool's arguments. makePeecDataTools() wraps each spec in a
 * DataTool, whose call() builds question and arguments, passes the policy check and then forwards
 * the request over MCP.
 */
#include "conversation/data_tools.h"

#include "conversation/tool_approval.h"
#include "conversation/tool_policy.h"
#include "peec/peec_endpoint.h"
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

// A missing key or a value that is not a string gives an empty string, so nothing here rejects
// incomplete arguments from the model.
QString text(const QJsonObject &arguments, const QString &key) { return arguments.value(key).toString(); }

// Goes into the approval question. Without an end date the text simply stops after the arrow.
QString dateRange(const QJsonObject &arguments)
{
    return text(arguments, kStartDate) + QStringLiteral(" \u2192 ") + text(arguments, kEndDate);
}

// Renames the model's camelCase keys to the snake_case ones sent over MCP. All three are sent in
// any case, empty when the model left them out. Shared by the brand report and the actions tool,
// which take the same parameters.
QJsonObject reportArguments(const QJsonObject &arguments)
{
    return {{QStringLiteral("project_id"), text(arguments, kProjectID)},
            {QStringLiteral("start_date"), text(arguments, kStartDate)},
            {QStringLiteral("end_date"), text(arguments, kEndDate)}};
}

Error gone() { return Error(QStringLiteral("The Peec AI connection is no longer available.")); }

// Both lambdas of a spec receive the model's raw arguments: the first words the approval question,
// the second builds what is sent. A parameter added to a spec reaches the server only if its
// mapping copies it too.
QList<DataToolSpec> buildSpecs()
{
    return {
        {QStringLiteral("list_peec_projects"),
         QStringLiteral("List active Peec AI projects. Call this first if the user's question mentions a project\n"
                        "whose ID you don't know yet. Returns a small table with id, name, status."),
         {{kIncludeInactive, QStringLiteral("boolean"),
           QStringLiteral("Set true to include ended or paused projects. Defaults to false.")}},
         McpToolName::ListProjects,
         [](const QJsonObject &) { return QStringLiteral("List your Peec AI projects?"); },
         [](const QJsonObject &arguments) {
             // toBool() gives false for a missing or non-boolean value, which matches the default
             // promised in the description.
             return QJsonObject{{QStringLiteral("include_inactive"), arguments.value(kIncludeInactive).toBool()}};
         }},
        {QStringLiteral("get_peec_brand_report"),
         QStringLiteral("Fetch brand visibility, sentiment, position, and share-of-voice from Peec AI for a\n"
                        "project over a date range. Useful for questions like \"how is our brand doing\" or\n"
                        "\"what's our share of voice vs competitors\"."),
         {{kProjectID, kString,
           QStringLiteral("Peec project ID (starts with 'or_'). Use list_peec_projects to find it.")},
          {kStartDate, kString, kDateStartDescription},
          {kEndDate, kString, kDateEndDescription}},
         McpToolName::GetBrandReport,
         [](const QJsonObject &arguments) {
             return QStringLiteral("Fetch brand report ") + dateRange(arguments) + QLatin1Char('?');
         },
         reportArguments},
        {QStringLiteral("get_peec_actions"),
         QStringLiteral("Get opportunity-scored recommendations for improving brand visibility on AI search engines.\n"
                        "Use when the user asks \"what should we do\" or \"how can we improve our visibility\"."),
         {{kProjectID, kString, QStringLiteral("Peec project ID (starts with 'or_').")},
          {kStartDate, kString, kDateStartDescription},
          {kEndDate, kString, kDateEndDescription}},
         McpToolName::GetActions,
         [](const QJsonObject &arguments) {
             return QStringLiteral("Fetch recommendations ") + dateRange(arguments) + QLatin1Char('?');
         },
         reportArguments},
    };
}

} // namespace

const QList<DataToolSpec> &dataToolSpecs()
{
    // Built at the first call and shared from then on, so the returned reference stays valid until
    // the program exits.
    static const QList<DataToolSpec> specs = buildSpecs();
    return specs;
}

DataTool::DataTool(DataToolSpec spec, DataToolContext context)
    : m_spec(std::move(spec))
    , m_context(std::move(context))
{
}

// Throws inside the task, so a caller sees the error when it awaits the result. `arguments` is
// taken by value because a coroutine keeps its parameters in its own frame, where a reference
// could dangle after a suspension.
QCoro::Task<QString> DataTool::call(QJsonObject arguments) const
{
    // Everything the call needs is taken before the first suspension.
    const QString tool = m_spec.mcpTool;
    QString message = m_spec.approvalMessage(arguments);
    QJsonObject mcpArgs = m_spec.mcpArguments(arguments);
    // A copy in the coroutine's frame: after a suspension the code below no longer reads members,
    // so the tool object may be gone by then.
    const DataToolContext context = m_context;
    if (!context.policies || !context.approvals)
        throw gone();
    // If this throws, the lines below do not run and nothing is sent to the server.
    co_await enforcePolicy(tool, std::move(message), *context.policies, *context.approvals);
    // Tested after the wait and not with the other two, so that the answer holds at the moment the
    // connection is used.
    if (!context.mcp)
        throw gone();
    co_return co_await context.mcp->callTool(tool, std::move(mcpArgs));
}

OnDeviceTools makePeecDataTools(const DataToolContext &context)
{
    OnDeviceTools tools;
    // Each tool gets its own copy of the spec and the context, in the order of the table.
    for (const DataToolSpec &spec : dataToolSpecs())
        tools << std::make_shared<DataTool>(spec, context);
    return tools;
}

} // namespace vantorel
