#pragma once
// The Peec AI pane's "Active projects" group: the projects of the data
// service, in the server's order.
#include "peec/peec_records.h"

#include <QAbstractListModel>
#include <QPointer>

#include <QtQml/qqmlregistration.h>

namespace vantorel {

class PeecMCP;

class ProjectListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("ProjectListModel is created by PeecSettingsController")
    // "Active projects".
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // The count badge.
    Q_PROPERTY(QString countText READ countText NOTIFY countChanged)

public:
    enum Roles { IdRole = Qt::UserRole + 1, NameRole, StatusRole };

    explicit ProjectListModel(PeecMCP &mcp, QObject *parent = nullptr);

    QString title() const { return QStringLiteral("Active projects"); }
    int count() const { return int(m_rows.size()); }
    QString countText() const { return QString::number(count()); }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();

private:
    void reload();
    QPointer<PeecMCP> m_mcp;
    QList<Project> m_rows;
};

} // namespace vantorel
