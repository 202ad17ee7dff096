#pragma once
// The three Peec AI data tools of the on-device model. Each checks the user's
// policy for its MCP tool, calls that tool and hands its text back unchanged.
#include "providers/on_device_tool.h"

#include <QPointer>

namespace vantorel {

class PeecMCP;
class ToolApprovalCoordinator;
class ToolPolicyStore;

// Where the tools check policies, ask for approval and call MCP tools.
struct DataToolContext {
    QPointer<PeecMCP> mcp;
    QPointer<ToolPolicyStore> policies;
    QPointer<ToolApprovalCoordinator> approvals;

    // The process-wide instances.
    static DataToolContext shared();
};

class PeecDataTool : public OnDeviceTool {
public:
    QString name() const override { return m_name; }
    QString description() const override { return m_description; }

    // The Peec AI MCP tool it calls; policies and messages use this name.
    virtual QString mcpToolName() const = 0;
    // The question shown when the policy asks for approval.
    virtual QString approvalMessage(const QJsonObject &arguments) const = 0;
    virtual QJsonObject mcpArguments(const QJsonObject &arguments) const = 0;

    // The policy gate, then the MCP call; errors of both pass unchanged.
    QCoro::Task<QString> call(QJsonObject arguments) const final;

protected:
    PeecDataTool(QString name, QString description, DataToolContext context);

private:
    QString m_name;
    QString m_description;
    DataToolContext m_context;
};

class ListProjectsTool final : public PeecDataTool {
public:
    static const QString kName;
    static const QString kDescription;
    ListProjectsTool(QString name, QString description, DataToolContext context);
    QList<ToolArgument> arguments() const override;
    QString mcpToolName() const override;
    QString approvalMessage(const QJsonObject &arguments) const override;
    QJsonObject mcpArguments(const QJsonObject &arguments) const override;
};

class GetBrandReportTool final : public PeecDataTool {
public:
    static const QString kName;
    static const QString kDescription;
    GetBrandReportTool(QString name, QString description, DataToolContext context);
    QList<ToolArgument> arguments() const override;
    QString mcpToolName() const override;
    QString approvalMessage(const QJsonObject &arguments) const override;
    QJsonObject mcpArguments(const QJsonObject &arguments) const override;
};

class GetActionsTool final : public PeecDataTool {
public:
    static const QString kName;
    static const QString kDescription;
    GetActionsTool(QString name, QString description, DataToolContext context);
    QList<ToolArgument> arguments() const override;
    QString mcpToolName() const override;
    QString approvalMessage(const QJsonObject &arguments) const override;
    QJsonObject mcpArguments(const QJsonObject &arguments) const override;
};

// The three tools with their names and descriptions, in the order the model
// is given them.
OnDeviceTools makePeecDataTools(const DataToolContext &context);
OnDeviceTools makePeecDataTools();

} // namespace vantorel
