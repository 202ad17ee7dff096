#pragma once
// Whether the on-device model's data tools may call a Peec AI MCP tool: the
// per-tool policy, its persistent store and the error of a refused call.
#include "peec/peec_records.h"
#include "platform/error.h"

#include <QMap>
#include <QObject>
#include <QPointer>

#include <QString>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include <optional>

namespace vantorel {

class PeecMCP;
class Settings;

enum class ToolPolicy { allow, ask, block };

QString rawValue(ToolPolicy policy);   // "allow", "ask", "block"
QString label(ToolPolicy policy);      // the settings picker's label
QString symbolName(ToolPolicy policy); // the settings picker's symbol
// Any other text names no policy.
std::optional<ToolPolicy> toolPolicyFromRaw(const QString &raw);
QList<ToolPolicy> allToolPolicies();

// A call the user's policy refused. The descriptions address the model.
class ToolPolicyError : public Error {
public:
    enum class Kind { blocked, denied };

    static ToolPolicyError blocked(const QString &name);
    static ToolPolicyError denied(const QString &name);

    Kind kind() const { return m_kind; }
    // The MCP tool name.
    const QString &name() const { return m_name; }

private:
    ToolPolicyError(Kind kind, QString name, QString description);
    Kind m_kind;
    QString m_name;
};

// The user's policies, persisted under "peec.tool_policies"; tools the user
// never set fall back to a default from the server's read-only hint.
class ToolPolicyStore : public QObject {
    Q_OBJECT
    // Tool name → stored policy text.
    Q_PROPERTY(QVariantMap overrides READ overridesMap NOTIFY overridesChanged)

public:
    static const QString key; // "peec.tool_policies"

    // Loads the stored dictionary; a stored value that is not a
    // string-to-string dictionary (one bad value is enough) gives no
    // overrides. `tools` supplies the server's tool list; it may be null.
    ToolPolicyStore(Settings &settings, PeecMCP *tools, QObject *parent = nullptr);

    const QMap<QString, QString> &overrides() const { return m_overrides; }
    QVariantMap overridesMap() const;

    // The user's choice, else allow for read-only tools and ask for the others.
    ToolPolicy policy(const MCPTool &tool) const;
    // The user's choice, else the default of the first listed tool of that
    // name, else allow (the tool list not fetched yet).
    ToolPolicy policyForName(const QString &name) const;
    // Before a tool runs: fetches the server's tool list when it has no
    // entry for `name` and the user set no policy, so that a tool that is
    // not read-only is asked about even before the Peec AI pane was opened.
    QCoro::Task<> learnDefault(QString name);
    // Stores the choice and writes the whole dictionary through at once.
    void setPolicy(ToolPolicy policy, const QString &name);

    // Setting a tool's policy by raw value (an unknown text is ignored).
    Q_INVOKABLE void setPolicyText(const QString &policy, const QString &name);

Q_SIGNALS:
    void overridesChanged();

private:
    std::optional<ToolPolicy> storedPolicy(const QString &name) const;
    // The first tool of that name in the server's list, or null.
    const MCPTool *listedTool(const QString &name) const;

    Settings &m_settings;
    QPointer<PeecMCP> m_tools;
    QMap<QString, QString> m_overrides;
};

} // namespace vantorel
