#pragma once
// The three Peec AI data tools of the on-device model, described by one table
// of specs. Each checks the user's policy for its MCP tool, calls that tool
// and hands its text back unchanged.
#include "platform/ondevice/on_device_tool.h"

#include <QJsonObject>
#include <QPointer>

#include <functional>

namespace vantorel {

class PeecMCP;
class ToolApprovalCoordinator;
class ToolPolicyStore;

// One data tool: what the model sees, and how a call maps onto an MCP tool.
struct DataToolSpec {
    QString name;
    QString description;
    QList<ToolArgument> arguments;
    QString mcpTool; // policies and approval messages use this name
    // The question shown when the policy asks for approval.
    std::function<QString(const QJsonObject &arguments)> approvalMessage;
    std::function<QJsonObject(const QJsonObject &arguments)> mcpArguments;
};

// The three specs, in the order the model is given them.
const QList<DataToolSpec> &dataToolSpecs();

// Where the tools check policies, ask for approval and call MCP tools.
struct DataToolContext {
    QPointer<PeecMCP> mcp;
    QPointer<ToolPolicyStore> policies;
    QPointer<ToolApprovalCoordinator> approvals;
};

class DataTool final : public OnDeviceTool {
public:
    DataTool(DataToolSpec spec, DataToolContext context);

    QString name() const override { return m_spec.name; }
    QString description() const override { return m_spec.description; }
    QList<ToolArgument> arguments() const override { return m_spec.arguments; }
    const QString &mcpToolName() const { return m_spec.mcpTool; }
    QString approvalMessage(const QJsonObject &arguments) const { return m_spec.approvalMessage(arguments); }
    QJsonObject mcpArguments(const QJsonObject &arguments) const { return m_spec.mcpArguments(arguments); }

    // The policy gate, then the MCP call; errors of both pass unchanged.
    QCoro::Task<QString> call(QJsonObject arguments) const override;

private:
    DataToolSpec m_spec;
    DataToolContext m_context;
};

// The tools of dataToolSpecs() over `context`.
OnDeviceTools makePeecDataTools(const DataToolContext &context);

} // namespace vantorel
