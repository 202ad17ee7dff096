#include "app/shell/settings/project_list_model.h"

#include "peec/peec_mcp.h"

namespace vantorel {

ProjectListModel::ProjectListModel(PeecMCP &mcp, QObject *parent)
    : QAbstractListModel(parent)
    , m_mcp(&mcp)
{
    connect(&mcp, &PeecMCP::projectsChanged, this, &ProjectListModel::reload);
    reload();
}

void ProjectListModel::reload()
{
    const QList<Project> rows = m_mcp ? m_mcp->projects() : QList<Project>();
    if (rows == m_rows)
        return;
    const bool countChanges = rows.size() != m_rows.size();
    beginResetModel();
    m_rows = rows;
    endResetModel();
    if (countChanges)
        Q_EMIT countChanged();
}

int ProjectListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : count(); }

QVariant ProjectListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Project &project = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return project.name;
    case IdRole:
        return project.id;
    case StatusRole:
        return project.status;
    default:
        return {};
    }
}

QHash<int, QByteArray> ProjectListModel::roleNames() const
{
    return {{IdRole, "projectId"}, {NameRole, "name"}, {StatusRole, "status"}};
}

} // namespace vantorel
