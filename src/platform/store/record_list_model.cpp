/*
 * Shows the stored records of one type as a sorted list that follows the store. The constructor
 * fetches the first list; after that the store's signals insert, move, update or remove single
 * rows, so a view need not be reset for each change. The rows are plain pointers that the model
 * does not own, and it clears them when the store is destroyed.
 */
#include "platform/store/record_list_model.h"

#include "platform/log/log.h"

#include <algorithm>

namespace vantorel {

RecordListModel::RecordListModel(Store *store, const EntityDescriptor &entity, const QString &sortField,
                                 SortOrder order, QObject *parent)
    : QAbstractListModel(parent)
    , m_store(store)
    , m_entity(&entity)
    , m_sortField(entity.fieldIndex(sortField))
    , m_order(order)
{
    // sortField must name a field of the entity: its index is used for sorting and to recognise
    // changes that can move a row.
    Q_ASSERT(m_sortField >= 0);
    if (!store)
        return;
    // A failed fetch is logged and leaves the list empty, but the model still connects and shows
    // records inserted later.
    try {
        m_records = store->fetch(entity, FetchDescriptor().sortBy(sortField, order));
    } catch (const StoreError &error) {
        logError(LogCategory::Store, QStringLiteral("live query of %{public}s failed — %{private}s"),
                 {QLatin1String(entity.name), error.description()});
    }
    connect(store, &Store::recordInserted, this, &RecordListModel::onInserted);
    connect(store, &Store::recordChanged, this, &RecordListModel::onChanged);
    connect(store, &Store::recordRemoved, this, &RecordListModel::onRemoved);
    // By the time destroyed is sent the Store part of the object is gone, so this touches only the
    // model's own list.
    connect(store, &QObject::destroyed, this, [this] {
        beginResetModel();
        m_records.clear();
        endResetModel();
        Q_EMIT countChanged();
    });
}

int RecordListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_records.size()); }

QVariant RecordListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return QVariant();
    Record *record = m_records.at(index.row());
    if (role == RecordRole)
        return QVariant::fromValue<QObject *>(record);
    // Roles follow field order, as roleNames() registers them: field 2 is served under
    // FirstFieldRole + 2.
    const int field = role - FirstFieldRole;
    if (field < 0 || field >= int(m_entity->fields.size()))
        return QVariant();
    // Handed out as a QObject pointer, as for RecordRole, rather than as the Record pointer the
    // field holds.
    if (m_entity->fields[size_t(field)].type == FieldType::ToOne)
        return QVariant::fromValue<QObject *>(record->value(field).value<Record *>());
    return record->value(field);
}

QHash<int, QByteArray> RecordListModel::roleNames() const
{
    QHash<int, QByteArray> names{{RecordRole, QByteArrayLiteral("record")}};
    for (size_t i = 0; i < m_entity->fields.size(); ++i)
        names.insert(FirstFieldRole + int(i), QByteArray(m_entity->fields[i].name));
    return names;
}

QObject *RecordListModel::get(int row) const { return recordAt(row); }

// A row outside the list, such as -1, gives null instead of reaching QList::at(), which requires a
// valid index.
Record *RecordListModel::recordAt(int row) const
{
    return row >= 0 && row < m_records.size() ? m_records.at(row) : nullptr;
}

// Counts the other records that sort before this one. That works for a record not yet in the list
// and for one whose changed value has left it out of place, where a binary search could fail. If
// 10 becomes 25 in the list 10, 20, 30, only 20 sorts before it in ascending order, so the result
// is 1.
int RecordListModel::positionFor(const Record *record) const
{
    int position = 0;
    for (const Record *other : m_records) {
        if (other != record && Store::sortsBefore(other, record, m_sortField, m_order))
            ++position;
    }
    return position;
}

void RecordListModel::onInserted(Record *record)
{
    if (&record->entity() != m_entity || record->isDeleted() || m_records.contains(record))
        return;
    const int row = positionFor(record);
    beginInsertRows(QModelIndex(), row, row);
    m_records.insert(row, record);
    endInsertRows();
    Q_EMIT countChanged();
}

void RecordListModel::onChanged(Record *record, int field)
{
    if (&record->entity() != m_entity)
        return;
    const int row = int(m_records.indexOf(record));
    if (row < 0)
        return;
    if (field == m_sortField) {
        // In that example the row goes from 0 to 1, and Qt is given 2 as the destination; moving
        // up needs no such addition.
        const int target = positionFor(record);
        if (target != row) {
            // Qt's destination counts rows before the move.
            beginMoveRows(QModelIndex(), row, row, QModelIndex(), target > row ? target + 1 : target);
            m_records.move(row, target);
            endMoveRows();
        }
    }
    // Looked up again because the move may have changed the row.
    const QModelIndex at = index(int(m_records.indexOf(record)));
    Q_EMIT dataChanged(at, at, {RecordRole, FirstFieldRole + field});
}

void RecordListModel::onRemoved(Record *record)
{
    if (&record->entity() != m_entity)
        return;
    // A record that is not in the list is ignored, so the row count changes only when a row really
    // goes.
    const int row = int(m_records.indexOf(record));
    if (row < 0)
        return;
    beginRemoveRows(QModelIndex(), row, row);
    m_records.removeAt(row);
    endRemoveRows();
    Q_EMIT countChanged();
}

} // namespace vantorel
