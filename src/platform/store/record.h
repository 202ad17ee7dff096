#pragma once
// Base of every stored record type: an observable object that stands for one
// row of the store, with the field layout its type declares.
#include <QDateTime>
#include <QList>
#include <QMetaMethod>
#include <QObject>
#include <QUuid>
#include <QVariant>

#include <optional>
#include <vector>

namespace vantorel {

class Record;
class Store;
struct EntityDescriptor;

enum class FieldType { Text, Integer, Boolean, DateTime, Uuid, ToOne };

// One stored field. Its name is both the Q_PROPERTY (whose NOTIFY signal is
// emitted on change) and the column of the type's table.
struct FieldDescriptor {
    const char *name;
    FieldType type;
    bool optional = false;
    bool unique = false;
    // ToOne: the owning type. Deleting the owner deletes this record (cascade).
    const EntityDescriptor &(*target)() = nullptr;
};

// A to-many relationship: the inverse of a ToOne field of the child type.
struct RelationshipDescriptor {
    const char *name; // Q_PROPERTY of the owner, notified when the list changes
    const EntityDescriptor &(*child)();
    int inverseField; // index of the ToOne field in the child type
};

struct EntityDescriptor {
    const char *name; // type name and table name
    std::vector<FieldDescriptor> fields;
    std::vector<RelationshipDescriptor> relationships;
    Record *(*createBlank)(); // an empty record to be filled from a stored row

    int fieldIndex(QStringView fieldName) const;

    // NOTIFY signals by field, then by relationship; filled on first use.
    mutable std::vector<QMetaMethod> notifiers;
};

class Record : public QObject {
    Q_OBJECT
    // True once the record is deleted from its store (or merged into the
    // stored record that already held its unique value). Its fields stay
    // readable; later changes to it are never saved.
    Q_PROPERTY(bool isDeleted READ isDeleted NOTIFY isDeletedChanged)

public:
    ~Record() override;

    const EntityDescriptor &entity() const { return *m_entity; }
    Store *store() const { return m_store; }
    // The row key; 0 until the record's first successful save.
    qint64 storeId() const { return m_pk; }
    bool isDeleted() const { return m_deleted; }
    // The record that stands for the same stored row when this one was
    // dropped as a duplicate of it on save; null otherwise.
    Record *mergedInto() const { return m_mergedInto; }
    // Pending insert, changed fields or pending delete.
    bool hasChanges() const;

    // Field values in the store's representation: QString, qint64, bool,
    // QDateTime (in UTC), QUuid or Record*; an absent optional is an invalid QVariant.
    const QVariant &value(int field) const { return m_values[size_t(field)]; }

Q_SIGNALS:
    void isDeletedChanged();

protected:
    explicit Record(const EntityDescriptor &entity);

    // Changes a field: notifies, marks it pending and, for a ToOne field,
    // keeps both owners' lists current.
    void setValue(int field, const QVariant &value);

    QString text(int field) const { return value(field).toString(); }
    std::optional<QString> optionalText(int field) const;
    qint64 integer(int field) const { return value(field).toLongLong(); }
    bool flag(int field) const { return value(field).toBool(); }
    QDateTime dateTime(int field) const { return value(field).toDateTime(); }
    std::optional<QDateTime> optionalDateTime(int field) const;
    QUuid uuid(int field) const { return value(field).toUuid(); }
    Record *toOne(int field) const { return value(field).value<Record *>(); }
    // The records whose ToOne field points at this one, in stored order
    // followed by pending ones.
    QList<Record *> toMany(int relationship) const;

    template <class T> static QList<T *> cast(const QList<Record *> &records)
    {
        QList<T *> out;
        out.reserve(records.size());
        for (Record *r : records)
            out.append(static_cast<T *>(r));
        return out;
    }

private:
    friend class Store;

    struct ChildList {
        bool loaded = false;
        QList<Record *> items;
    };

    void emitFieldChanged(int field);
    void emitRelationshipChanged(int relationship);
    void addChild(int relationship, Record *child);
    void removeChild(int relationship, Record *child);

    const EntityDescriptor *m_entity;
    std::vector<QVariant> m_values;
    std::vector<ChildList> m_children;
    Store *m_store = nullptr;
    qint64 m_pk = 0;
    quint64 m_serial = 0;    // creation order, orders pending records
    quint64 m_dirtyMask = 0; // fields changed since the last save
    bool m_pendingInsert = false;
    bool m_inDirtyList = false;
    bool m_deleted = false;
    bool m_pendingDelete = false;
    Record *m_mergedInto = nullptr;
};

} // namespace vantorel
