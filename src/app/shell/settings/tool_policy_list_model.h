#pragma once
// One group of the Peec AI pane's tools (read-only, or write/delete) with the
// policy of each tool, editable: choosing a policy writes it through at once.
#include <QAbstractListModel>
#include <QPointer>

#include <QtQml/qqmlregistration.h>

namespace vantorel {

class PeecMCP;
class ToolPolicyStore;
struct MCPTool;

class ToolPolicyListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("ToolPolicyListModel is created by PeecSettingsController")
    // "Read-only tools" or "Write/delete tools".
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // The count badge.
    Q_PROPERTY(QString countText READ countText NOTIFY countChanged)

public:
    enum class Group { readOnly, writes };

    enum Roles {
        NameRole = Qt::UserRole + 1, // the MCP tool name (the row's identity)
        TitleRole,                   // its title when present, else its name
        DescriptionRole,
        ReadOnlyRole,
        PolicyRole,       // "allow", "ask" or "block"; editable
        PolicyIndexRole,  // row of the policy in the picker's choices; editable
        PolicyLabelRole,  // "Always allow", "Needs approval", "Blocked"
        PolicySymbolRole, // "checkmark.circle", "hand.raised", "nosign"
    };

    // The tools of `tools` in this group, in the server's order.
    ToolPolicyListModel(PeecMCP &tools, ToolPolicyStore &policies, Group group, QObject *parent = nullptr);
    ~ToolPolicyListModel() override;

    QString title() const;
    int count() const { return int(m_rows.size()); }
    QString countText() const { return QString::number(count()); }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Sets the policy of the tool in `row` by raw value; false for an unknown value or row.
    Q_INVOKABLE bool setPolicy(int row, const QString &policy);

Q_SIGNALS:
    void countChanged();

private:
    void reload();
    void policiesChanged();

    QPointer<PeecMCP> m_tools;
    QPointer<ToolPolicyStore> m_policies;
    Group m_group;
    QList<MCPTool> m_rows;
};

} // namespace vantorel
