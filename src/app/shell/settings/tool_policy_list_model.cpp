/*
 * Lists the tools of one group and reads and writes their policies through the policy store. The
 * rows are a filtered copy of the service's tools, rebuilt by reload when that list changes.
 * Policies are not copied: data asks the store on each read, so a policy change needs only a
 * dataChanged signal. Edits by raw value or by picker index both end in setPolicy.
 */
#include "app/shell/settings/tool_policy_list_model.h"

#include "conversation/tool_policy.h"
#include "peec/peec_mcp.h"

namespace vantorel {

ToolPolicyListModel::ToolPolicyListModel(PeecMCP &tools, ToolPolicyStore &policies, Group group, QObject *parent)
    : QAbstractListModel(parent)
    , m_tools(&tools)
    , m_policies(&policies)
    , m_group(group)
{
    connect(&tools, &PeecMCP::toolsChanged, this, &ToolPolicyListModel::reload);
    connect(&policies, &ToolPolicyStore::overridesChanged, this, &ToolPolicyListModel::policiesChanged);
    // Fills the rows at once, since the tools may have been loaded before this model connected.
    reload();
}

ToolPolicyListModel::~ToolPolicyListModel() = default;

QString ToolPolicyListModel::title() const
{
    return m_group == Group::readOnly ? QStringLiteral("Read-only tools") : QStringLiteral("Write/delete tools");
}

void ToolPolicyListModel::reload()
{
    QList<MCPTool> rows;
    if (m_tools) {
        for (const MCPTool &tool : m_tools->tools()) {
            // For the read-only group the right side is true and keeps tools with readOnly set;
            // for the other it is false and keeps the rest. A tool therefore lands in exactly one
            // group.
            if (tool.readOnly == (m_group == Group::readOnly))
                rows.append(tool);
        }
    }
    // A reset makes views rebuild their rows, so an unchanged group skips it, for example when
    // only tools of the other group changed.
    if (rows == m_rows)
        return;
    // The service replaces its list as a whole, so the rows are replaced too.
    const bool countChanges = rows.size() != m_rows.size();
    beginResetModel();
    m_rows = rows;
    endResetModel();
    // Emitted after the reset has ended, when count() already gives the new number.
    if (countChanges)
        Q_EMIT countChanged();
}

void ToolPolicyListModel::policiesChanged()
{
    // Without rows the last index below would be row -1, which is not a valid range.
    if (m_rows.isEmpty())
        return;
    // The whole range is announced because this slot is not told which tool changed; with 3 rows
    // that is 0 to 2.
    Q_EMIT dataChanged(index(0), index(int(m_rows.size()) - 1),
                       {PolicyRole, PolicyIndexRole, PolicyLabelRole, PolicySymbolRole});
}

int ToolPolicyListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : count(); }

QVariant ToolPolicyListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const MCPTool &tool = m_rows.at(index.row());
    const ToolPolicy policy = m_policies ? m_policies->policy(tool) : ToolPolicy::allow;
    switch (role) {
    case Qt::DisplayRole:
    case TitleRole:
        // Only an absent title falls back to the name; one that is present but empty is shown as
        // it is.
        return tool.title.value_or(tool.name);
    case NameRole:
        return tool.name;
    case DescriptionRole:
        return tool.description;
    case ReadOnlyRole:
        return tool.readOnly;
    case PolicyRole:
        return rawValue(policy);
    case PolicyIndexRole:
        // The position in the same list that setData indexes, so a value read here can be written
        // back unchanged.
        return int(allToolPolicies().indexOf(policy));
    case PolicyLabelRole:
        return label(policy);
    case PolicySymbolRole:
        return symbolName(policy);
    default:
        return {};
    }
}

bool ToolPolicyListModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return false;
    if (role == PolicyRole)
        return setPolicy(index.row(), value.toString());
    if (role == PolicyIndexRole) {
        bool ok = false;
        const int choice = value.toInt(&ok);
        const QList<ToolPolicy> policies = allToolPolicies();
        // Checked from left to right, so at() is reached only with an index in range; -1 or text
        // that is not a number returns false.
        return ok && choice >= 0 && choice < policies.size() && setPolicy(index.row(), rawValue(policies.at(choice)));
    }
    return false;
}

Qt::ItemFlags ToolPolicyListModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemNeverHasChildren;
}

QHash<int, QByteArray> ToolPolicyListModel::roleNames() const
{
    return {{NameRole, "name"},
            {TitleRole, "title"},
            {DescriptionRole, "description"},
            {ReadOnlyRole, "readOnly"},
            {PolicyRole, "policy"},
            {PolicyIndexRole, "policyIndex"},
            {PolicyLabelRole, "policyLabel"},
            {PolicySymbolRole, "policySymbol"}};
}

bool ToolPolicyListModel::setPolicy(int row, const QString &policy)
{
    // An unknown raw value gives no policy and is refused before the store is touched. No
    // dataChanged is emitted here: the rows refresh when the store emits overridesChanged.
    const auto value = toolPolicyFromRaw(policy);
    if (!value || row < 0 || row >= count() || !m_policies)
        return false;
    // Stored even when it equals the default: the user chose it.
    m_policies->setPolicy(*value, m_rows.at(row).name);
    return true;
}

} // namespace vantorel
