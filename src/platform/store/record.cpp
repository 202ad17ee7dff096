/*
 * Implements an observable object for one stored row, with its values held by field index. A
 * change goes through setValue(), which stores the value, moves the record between the child lists
 * of its old and new owners, emits the property's NOTIFY signal and then tells the store. A record
 * without a store joins that of the owner it is attached to. A child list may be not yet loaded:
 * toMany() then asks the store for it, and addChild() and removeChild() leave it alone.
 */
#include "platform/store/record.h"

#include "platform/store/store.h"

#include <QMetaProperty>

namespace vantorel {

// The comparison is exact, case included. Check for -1 before using the result: value() and
// setValue() index without a range check.
int EntityDescriptor::fieldIndex(QStringView fieldName) const
{
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fieldName == QLatin1String(fields[i].name))
            return int(i);
    }
    return -1;
}

// Gives each field a starting value of its own type. Only Text and DateTime heed the optional
// flag: when it is set they keep an invalid QVariant, which the optional getters return as
// nullopt.
Record::Record(const EntityDescriptor &entity)
    : m_entity(&entity)
    , m_values(entity.fields.size())
    , m_children(entity.relationships.size())
{
    for (size_t i = 0; i < entity.fields.size(); ++i) {
        const FieldDescriptor &field = entity.fields[i];
        switch (field.type) {
        case FieldType::Text:
            if (!field.optional)
                m_values[i] = QString();
            break;
        case FieldType::Integer:
            m_values[i] = qint64(0);
            break;
        case FieldType::Boolean:
            m_values[i] = false;
            break;
        case FieldType::DateTime:
            // A required date gets a valid QVariant around an invalid QDateTime, which keeps "not
            // set" apart from an absent optional.
            if (!field.optional)
                m_values[i] = QDateTime();
            break;
        case FieldType::Uuid:
            m_values[i] = QUuid();
            break;
        case FieldType::ToOne:
            m_values[i] = QVariant::fromValue<Record *>(nullptr);
            break;
        }
    }
    // A new record owns nothing yet; a record read from a row loads its lists on first use.
    for (ChildList &list : m_children)
        list.loaded = true;
}

Record::~Record() = default;

bool Record::hasChanges() const { return m_pendingInsert || m_dirtyMask != 0 || m_pendingDelete; }

std::optional<QString> Record::optionalText(int field) const
{
    const QVariant &v = value(field);
    if (!v.isValid())
        return std::nullopt;
    return v.toString();
}

std::optional<QDateTime> Record::optionalDateTime(int field) const
{
    const QVariant &v = value(field);
    if (!v.isValid())
        return std::nullopt;
    return v.toDateTime();
}

// Tells setValue() whether there is anything to do. An absent optional equals only another absent
// one, so going from absent to an empty string is a change.
static bool sameValue(FieldType type, const QVariant &a, const QVariant &b)
{
    if (a.isValid() != b.isValid())
        return false;
    if (!a.isValid())
        return true;
    switch (type) {
    case FieldType::ToOne:
        return a.value<Record *>() == b.value<Record *>();
    case FieldType::DateTime:
        // Same instant and both valid or both invalid.
        return a.toDateTime() == b.toDateTime() && a.toDateTime().isValid() == b.toDateTime().isValid();
    default:
        return a == b;
    }
}

void Record::setValue(int field, const QVariant &given)
{
    const FieldDescriptor &descriptor = m_entity->fields[size_t(field)];
    // Dates are kept in UTC: the same instant, and cheap to compare and sort.
    const QVariant newValue =
        descriptor.type == FieldType::DateTime && given.isValid() ? QVariant(given.toDateTime().toUTC()) : given;
    if (sameValue(descriptor.type, m_values[size_t(field)], newValue))
        return;
    // A copy, since the next line overwrites the slot while the old owner and the store still need
    // the former value.
    const QVariant oldValue = m_values[size_t(field)];
    m_values[size_t(field)] = newValue;

    if (descriptor.type == FieldType::ToOne) {
        const EntityDescriptor &owner = descriptor.target();
        for (size_t r = 0; r < owner.relationships.size(); ++r) {
            const RelationshipDescriptor &rel = owner.relationships[r];
            // Descriptors are compared by address, so each type must have a single descriptor
            // object. The field index is checked too, because an owner may have several
            // relationships to the same child type.
            if (&rel.child() != m_entity || rel.inverseField != field)
                continue;
            if (Record *previous = oldValue.value<Record *>())
                previous->removeChild(int(r), this);
            // A deleted record is taken off its old owner's list but not added to a new one.
            if (Record *next = newValue.value<Record *>(); next && !m_deleted)
                next->addChild(int(r), this);
        }
    }
    // The value and the owners' lists are already in place when slots run; the store is told after
    // them.
    emitFieldChanged(field);
    if (m_store) {
        m_store->fieldChanged(this, field, oldValue);
    } else if (descriptor.type == FieldType::ToOne && !m_deleted) {
        // Attaching a new record to a stored one brings it into that store.
        if (Record *owner = newValue.value<Record *>(); owner && owner->m_store)
            owner->m_store->insert(this);
    }
}

// Loading on first use happens behind a const call, hence the casts. The list is returned by
// value, so a caller can loop over it while records are added or removed.
QList<Record *> Record::toMany(int relationship) const
{
    ChildList &list = const_cast<Record *>(this)->m_children[size_t(relationship)];
    if (!list.loaded && m_store && !m_deleted)
        m_store->loadChildren(const_cast<Record *>(this), relationship);
    return list.items;
}

// A list not yet loaded is skipped without a signal, since toMany() will ask the store for it. The
// check for duplicates keeps a child from appearing twice.
void Record::addChild(int relationship, Record *child)
{
    ChildList &list = m_children[size_t(relationship)];
    if (!list.loaded || list.items.contains(child))
        return;
    list.items.append(child);
    emitRelationshipChanged(relationship);
}

void Record::removeChild(int relationship, Record *child)
{
    ChildList &list = m_children[size_t(relationship)];
    if (!list.loaded)
        return;
    if (list.items.removeOne(child))
        emitRelationshipChanged(relationship);
}

// Looks up the NOTIFY signals once per type and keeps them in the descriptor, fields first and
// relationships after: with 5 fields, relationship 2 is slot 7. A name without a property still
// gets an invalid entry, or the later slots would shift.
static const QMetaMethod &notifier(const QObject *object, const EntityDescriptor &entity, size_t slot)
{
    if (entity.notifiers.empty()) {
        const QMetaObject *meta = object->metaObject();
        auto find = [meta](const char *name) {
            const int index = meta->indexOfProperty(name);
            return index >= 0 ? meta->property(index).notifySignal() : QMetaMethod();
        };
        for (const FieldDescriptor &field : entity.fields)
            entity.notifiers.push_back(find(field.name));
        for (const RelationshipDescriptor &rel : entity.relationships)
            entity.notifiers.push_back(find(rel.name));
    }
    return entity.notifiers[slot];
}

void Record::emitFieldChanged(int field)
{
    const QMetaMethod &signal = notifier(this, *m_entity, size_t(field));
    // Emits at once. A field with no property or no NOTIFY signal has an invalid entry and stays
    // silent.
    if (signal.isValid())
        signal.invoke(this, Qt::DirectConnection);
}

void Record::emitRelationshipChanged(int relationship)
{
    const QMetaMethod &signal = notifier(this, *m_entity, m_entity->fields.size() + size_t(relationship));
    if (signal.isValid())
        signal.invoke(this, Qt::DirectConnection);
}

} // namespace vantorel
