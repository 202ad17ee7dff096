#pragma once
// Live query for views: every record of one type sorted by one field, kept
// current as records are inserted, changed and deleted in the store.
#include "platform/store/store.h"

#include <QAbstractListModel>
#include <QPointer>

namespace vantorel {

class RecordListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    // Role "record" gives the record object; each field also has a role of its own name.
    enum Roles { RecordRole = Qt::UserRole + 1, FirstFieldRole };

    RecordListModel(Store *store, const EntityDescriptor &entity, const QString &sortField,
                    SortOrder order = SortOrder::Ascending, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(m_records.size()); }
    Q_INVOKABLE QObject *get(int row) const;
    Record *recordAt(int row) const;
    const QList<Record *> &records() const { return m_records; }

Q_SIGNALS:
    void countChanged();

private:
    void onInserted(Record *record);
    void onChanged(Record *record, int field);
    void onRemoved(Record *record);
    // Row at which `record` belongs, counted in the list without it.
    int positionFor(const Record *record) const;

    QPointer<Store> m_store;
    const EntityDescriptor *m_entity;
    int m_sortField;
    SortOrder m_order;
    QList<Record *> m_records;
};

} // namespace vantorel
