/*
 * Decides whether a tool may run by looking first at the user's stored choice and then at the
 * tool's read-only flag. The choices live in an in-memory map of tool name to policy text, loaded
 * from the settings, written back on each change and reloaded when the settings report one. The
 * text is turned into a policy at lookup, not at loading. Before asking for a policy by name, a
 * caller should await learnDefault(), which fetches the server's tool list if the answer depends
 * on it. Refusals are errors whose text tells the model how to respond.
 */
#include "conversation/tool_policy.h"

#include "peec/peec_mcp.h"
#include "platform/settings/settings.h"

#include <algorithm>

namespace vantorel {

// These texts are the stored format and what toolPolicyFromRaw() compares against, so changing one
// would orphan choices already saved.
QString rawValue(ToolPolicy policy)
{
    switch (policy) {
    case ToolPolicy::allow:
        return QStringLiteral("allow");
    case ToolPolicy::ask:
        return QStringLiteral("ask");
    case ToolPolicy::block:
        return QStringLiteral("block");
    }
    return QStringLiteral("allow");
}

QString label(ToolPolicy policy)
{
    switch (policy) {
    case ToolPolicy::allow:
        return QStringLiteral("Always allow");
    case ToolPolicy::ask:
        return QStringLiteral("Needs approval");
    case ToolPolicy::block:
        return QStringLiteral("Blocked");
    }
    return {};
}

QString symbolName(ToolPolicy policy)
{
    switch (policy) {
    case ToolPolicy::allow:
        return QStringLiteral("checkmark.circle");
    case ToolPolicy::ask:
        return QStringLiteral("hand.raised");
    case ToolPolicy::block:
        return QStringLiteral("nosign");
    }
    return {};
}

// The comparison is exact: "ask" gives a policy, while "Ask" or an empty text gives nullopt.
std::optional<ToolPolicy> toolPolicyFromRaw(const QString &raw)
{
    for (const ToolPolicy policy : allToolPolicies()) {
        if (rawValue(policy) == raw)
            return policy;
    }
    return std::nullopt;
}

// toolPolicyFromRaw() searches this list, so a new policy that is not added here could be stored
// but not read back.
QList<ToolPolicy> allToolPolicies() { return {ToolPolicy::allow, ToolPolicy::ask, ToolPolicy::block}; }

ToolPolicyError::ToolPolicyError(Kind kind, QString name, QString description)
    : Error(std::move(description))
    , m_kind(kind)
    , m_name(std::move(name))
{
}

ToolPolicyError ToolPolicyError::blocked(const QString &name)
{
    return ToolPolicyError(Kind::blocked, name,
                           QStringLiteral("The user has blocked the '") + name +
                               QStringLiteral("' tool in Vantorel settings. Tell them this directly \u2014 do not "
                                              "try again."));
}

ToolPolicyError ToolPolicyError::denied(const QString &name)
{
    return ToolPolicyError(Kind::denied, name,
                           QStringLiteral("The user denied the request to use the '") + name +
                               QStringLiteral("' tool. Acknowledge it and offer a path that doesn't need this tool."));
}

const QString ToolPolicyStore::key = SettingsKey::ToolPolicies;

ToolPolicyStore::ToolPolicyStore(Settings &settings, PeecMCP *tools, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_tools(tools)
    , m_overrides(settings.stringMap(key).value_or(QMap<QString, QString>()))
{
    // Another process (`vantorel policy set`) may change the stored dictionary.
    connect(&settings, &Settings::toolPoliciesChanged, this, [this] {
        const auto stored = m_settings.stringMap(key).value_or(QMap<QString, QString>());
        // setPolicy() updates the map before it writes, so a change report caused by this store's
        // own write finds equal maps and emits no second signal.
        if (stored == m_overrides)
            return;
        m_overrides = stored;
        Q_EMIT overridesChanged();
    });
}

QVariantMap ToolPolicyStore::overridesMap() const
{
    QVariantMap map;
    for (auto it = m_overrides.cbegin(); it != m_overrides.cend(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

// Stored text that names no policy counts as no choice, so the lookups fall back to the default
// and learnDefault() still fetches the list.
std::optional<ToolPolicy> ToolPolicyStore::storedPolicy(const QString &name) const
{
    const auto it = m_overrides.constFind(name);
    return it == m_overrides.cend() ? std::nullopt : toolPolicyFromRaw(it.value());
}

ToolPolicy ToolPolicyStore::policy(const MCPTool &tool) const
{
    return storedPolicy(tool.name).value_or(tool.readOnly ? ToolPolicy::allow : ToolPolicy::ask);
}

ToolPolicy ToolPolicyStore::policyForName(const QString &name) const
{
    if (const auto stored = storedPolicy(name))
        return *stored;
    if (const MCPTool *tool = listedTool(name))
        return tool->readOnly ? ToolPolicy::allow : ToolPolicy::ask;
    return ToolPolicy::allow;
}

// The result points at an element of the tool list, so it must not be kept across a refresh of
// that list.
const MCPTool *ToolPolicyStore::listedTool(const QString &name) const
{
    if (!m_tools)
        return nullptr;
    const QList<MCPTool> &tools = m_tools->tools();
    const auto found =
        std::find_if(tools.begin(), tools.end(), [&name](const MCPTool &tool) { return tool.name == name; });
    return found == tools.end() ? nullptr : &*found;
}

QCoro::Task<> ToolPolicyStore::learnDefault(QString name)
{
    // A stored choice overrides the default, and a listed tool already has one, so in both cases
    // the network call is spared.
    if (storedPolicy(name) || !m_tools || listedTool(name))
        co_return;
    // After this point the coroutine uses no member of the store.
    const QPointer<PeecMCP> tools = m_tools;
    co_await tools->refreshTools();
}

void ToolPolicyStore::setPolicy(ToolPolicy policy, const QString &name)
{
    m_overrides.insert(name, rawValue(policy));
    m_settings.setStringMap(key, m_overrides);
    Q_EMIT overridesChanged();
}

void ToolPolicyStore::setPolicyText(const QString &policy, const QString &name)
{
    if (const auto value = toolPolicyFromRaw(policy))
        setPolicy(*value, name);
}

} // namespace vantorel
