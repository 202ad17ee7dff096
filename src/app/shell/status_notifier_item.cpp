/*
 * Puts a tray icon and its menu on the session bus and turns the panel's calls back into Qt
 * signals and actions. The structs at the top are the protocol's wire types, and their stream
 * operators give each one its D-Bus signature. StatusNotifierItem owns two exported objects, one
 * for the icon and one for the menu; setIcon() and setMenu() store new state in them and emit the
 * signal that makes panels read it again. show() exports both, claims a bus name and then
 * announces that name to the panel's watcher. Clicks on the icon come back as activated(), and
 * clicks in the menu run the action of the entry.
 */
#include "app/shell/status_notifier_item.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QImage>
#include <QTimer>
#include <QVariantMap>
#include <QtEndian>

#include <unistd.h>

namespace vantorel {

// ARGB32 in network byte order, as the protocol wants it.
struct DBusImage {
    int width = 0;
    int height = 0;
    // Four bytes a pixel with no row padding: a 22 by 22 image holds 22 * 22 * 4 = 1936 bytes.
    QByteArray pixels;
};
using DBusImageList = QList<DBusImage>;

// The order of the fields is the order on the wire, giving the signature (sa(iiay)ss).
struct DBusToolTip {
    QString iconName;
    DBusImageList images;
    QString title;
    QString description;
};

// One node of the menu tree. Id 0 is the root, and the entries below it count from 1.
struct DBusMenuLayout {
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayout> children;
};

struct DBusMenuItem {
    int id = 0;
    QVariantMap properties;
};
using DBusMenuItemList = QList<DBusMenuItem>;

struct DBusMenuItemKeys {
    int id = 0;
    QStringList names;
};
using DBusMenuItemKeysList = QList<DBusMenuItemKeys>;

struct DBusMenuEvent {
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};
using DBusMenuEventList = QList<DBusMenuEvent>;

} // namespace vantorel

// The macro specialises a Qt template, so it has to stand in the global namespace, after the types
// are complete and before QVariant::fromValue() or the D-Bus registration uses them.
Q_DECLARE_METATYPE(vantorel::DBusImage)
Q_DECLARE_METATYPE(vantorel::DBusToolTip)
Q_DECLARE_METATYPE(vantorel::DBusMenuLayout)
Q_DECLARE_METATYPE(vantorel::DBusMenuItem)
Q_DECLARE_METATYPE(vantorel::DBusMenuItemKeys)
Q_DECLARE_METATYPE(vantorel::DBusMenuEvent)

namespace vantorel {

// Both operators of a type must stream the same fields in the same order. QtDBus works out the
// signature by running this one on a default value, so the types streamed must not depend on the
// contents. Here that gives (iiay).
QDBusArgument &operator<<(QDBusArgument &a, const DBusImage &image)
{
    a.beginStructure();
    a << image.width << image.height << image.pixels;
    a.endStructure();
    return a;
}

const QDBusArgument &operator>>(const QDBusArgument &a, DBusImage &image)
{
    a.beginStructure();
    a >> image.width >> image.height >> image.pixels;
    a.endStructure();
    return a;
}

QDBusArgument &operator<<(QDBusArgument &a, const DBusToolTip &tip)
{
    a.beginStructure();
    a << tip.iconName << tip.images << tip.title << tip.description;
    a.endStructure();
    return a;
}

const QDBusArgument &operator>>(const QDBusArgument &a, DBusToolTip &tip)
{
    a.beginStructure();
    a >> tip.iconName >> tip.images >> tip.title >> tip.description;
    a.endStructure();
    return a;
}

// Signature (ia{sv}av). A D-Bus signature cannot refer to itself, so a nested layout has to be
// wrapped in a variant. The element type is named when the array begins, because an empty list has
// no element to take it from and the signature must come out the same.
QDBusArgument &operator<<(QDBusArgument &a, const DBusMenuLayout &layout)
{
    a.beginStructure();
    a << layout.id << layout.properties;
    // Children travel as variants, each holding a layout of its own.
    a.beginArray(qMetaTypeId<QDBusVariant>());
    for (const DBusMenuLayout &child : layout.children)
        a << QDBusVariant(QVariant::fromValue(child));
    a.endArray();
    a.endStructure();
    return a;
}

const QDBusArgument &operator>>(const QDBusArgument &a, DBusMenuLayout &layout)
{
    a.beginStructure();
    a >> layout.id >> layout.properties;
    // The target may already hold children, and the loop below only appends.
    layout.children.clear();
    a.beginArray();
    while (!a.atEnd()) {
        QDBusVariant variant;
        a >> variant;
        DBusMenuLayout child;
        // A structure inside a variant arrives still packed as a QDBusArgument. Streaming it out
        // calls this operator again, which unpacks deeper levels the same way.
        variant.variant().value<QDBusArgument>() >> child;
        layout.children.append(child);
    }
    a.endArray();
    a.endStructure();
    return a;
}

// Signature (ia{sv}): an item's id with its properties, and no children.
QDBusArgument &operator<<(QDBusArgument &a, const DBusMenuItem &item)
{
    a.beginStructure();
    a << item.id << item.properties;
    a.endStructure();
    return a;
}

const QDBusArgument &operator>>(const QDBusArgument &a, DBusMenuItem &item)
{
    a.beginStructure();
    a >> item.id >> item.properties;
    a.endStructure();
    return a;
}

// Signature (ias): an id with names of properties, without their values.
QDBusArgument &operator<<(QDBusArgument &a, const DBusMenuItemKeys &keys)
{
    a.beginStructure();
    a << keys.id << keys.names;
    a.endStructure();
    return a;
}

const QDBusArgument &operator>>(const QDBusArgument &a, DBusMenuItemKeys &keys)
{
    a.beginStructure();
    a >> keys.id >> keys.names;
    a.endStructure();
    return a;
}

// Signature (isvu), one element of the list that EventGroup() receives.
QDBusArgument &operator<<(QDBusArgument &a, const DBusMenuEvent &event)
{
    a.beginStructure();
    a << event.id << event.eventId << event.data << event.timestamp;
    a.endStructure();
    return a;
}

const QDBusArgument &operator>>(const QDBusArgument &a, DBusMenuEvent &event)
{
    a.beginStructure();
    a >> event.id >> event.eventId >> event.data >> event.timestamp;
    a.endStructure();
    return a;
}

namespace {

// Serves as both the service name and the interface name in registerWithWatcher().
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
// The watcher is told only the service name, so the item has to sit at this path, which the
// protocol fixes.
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
// Panels learn this path from the item's Menu property, so the menu object must be exported under
// the same constant.
const QString kMenuPath = QStringLiteral("/MenuBar");

void registerDBusTypes()
{
    // A static initialiser runs once per process, so each StatusNotifierItem can call this without
    // registering the types again.
    static const bool done = [] {
        qDBusRegisterMetaType<DBusImage>();
        qDBusRegisterMetaType<DBusImageList>();
        qDBusRegisterMetaType<DBusToolTip>();
        qDBusRegisterMetaType<DBusMenuLayout>();
        qDBusRegisterMetaType<DBusMenuItem>();
        qDBusRegisterMetaType<DBusMenuItemList>();
        qDBusRegisterMetaType<DBusMenuItemKeys>();
        qDBusRegisterMetaType<DBusMenuItemKeysList>();
        qDBusRegisterMetaType<DBusMenuEvent>();
        qDBusRegisterMetaType<DBusMenuEventList>();
        qDBusRegisterMetaType<QList<int>>();
        // QtDBus looks parameter types up by the name written in the
        // signature: without these aliases EventGroup and
        // ItemsPropertiesUpdated are left out of the exported interface.
        qRegisterMetaType<DBusImageList>("vantorel::DBusImageList");
        qRegisterMetaType<DBusMenuItemList>("vantorel::DBusMenuItemList");
        qRegisterMetaType<DBusMenuItemKeysList>("vantorel::DBusMenuItemKeysList");
        qRegisterMetaType<DBusMenuEventList>("vantorel::DBusMenuEventList");
        return true;
    }();
    Q_UNUSED(done);
}

// Draws the icon at several sizes for panels that take pixels instead of an icon name. A null icon
// gives an empty list.
DBusImageList renderIcon(const QIcon &icon)
{
    DBusImageList images;
    if (icon.isNull())
        return images;
    // Panels pick the size nearest their own.
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        // The ratio of 1.0 keeps the size in real pixels on scaled screens. The icon may still
        // return a smaller pixmap than asked for, so the width and height below are read from the
        // image.
        QImage image = icon.pixmap(QSize(size, size), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull())
            continue;
        DBusImage out{image.width(), image.height(), QByteArray()};
        out.pixels.resize(qsizetype(image.width()) * image.height() * 4);
        // Each pixel is a number 0xAARRGGBB in the machine's own byte order. Converted to big
        // endian, 0xFF112233 is stored as the bytes FF 11 22 33 on every machine.
        auto *target = reinterpret_cast<quint32 *>(out.pixels.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto *line = reinterpret_cast<const quint32 *>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x)
                *target++ = qToBigEndian(line[x]);
        }
        images.append(out);
    }
    return images;
}

// dbusmenu labels mark mnemonics with '_'.
QString menuLabel(const QString &label)
{
    // Doubling makes the underscore literal: "a_b" is sent as "a__b" and shown as "a_b", where a
    // single one would mark the b as a mnemonic.
    QString escaped = label;
    return escaped.replace(QLatin1Char('_'), QStringLiteral("__"));
}

} // namespace

// The names of the properties, slots and signals are the D-Bus interface itself, so renaming one
// changes what panels see.
class StatusNotifierObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(QString IconThemePath READ iconThemePath)
    Q_PROPERTY(vantorel::DBusImageList IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ none)
    Q_PROPERTY(vantorel::DBusImageList OverlayIconPixmap READ noImages)
    Q_PROPERTY(QString AttentionIconName READ none)
    Q_PROPERTY(vantorel::DBusImageList AttentionIconPixmap READ noImages)
    Q_PROPERTY(QString AttentionMovieName READ none)
    Q_PROPERTY(vantorel::DBusToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)

public:
    StatusNotifierObject(StatusNotifierItem &owner, QString id, QString title)
        : m_owner(owner)
        , m_id(std::move(id))
        , m_title(std::move(title))
    {
    }

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return m_id; }
    QString title() const { return m_title; }
    QString status() const { return QStringLiteral("Active"); }
    int windowId() const { return 0; }
    QString none() const { return {}; }
    QString iconName() const { return m_iconName; }
    QString iconThemePath() const { return m_iconThemePath; }
    DBusImageList iconPixmap() const { return m_icon; }
    DBusImageList noImages() const { return {}; }
    DBusToolTip toolTip() const { return {QString(), {}, m_title, QString()}; }
    // False tells the panel that a click should call Activate() and not just open the menu.
    bool itemIsMenu() const { return false; }
    QDBusObjectPath menu() const { return QDBusObjectPath(kMenuPath); }

    // The fields are set before NewIcon goes out, since panels answer the signal by reading the
    // properties again.
    void setIcon(QString name, QString themePath, DBusImageList pixmaps)
    {
        m_iconName = std::move(name);
        m_iconThemePath = std::move(themePath);
        m_icon = std::move(pixmaps);
        Q_EMIT NewIcon();
    }

public Q_SLOTS:
    // Panels that cannot show the menu ask for it here: the popover holds
    // the same commands.
    void ContextMenu(int x, int y) { Q_EMIT m_owner.activated(QPoint(x, y)); }
    void Activate(int x, int y) { Q_EMIT m_owner.activated(QPoint(x, y)); }
    // Does nothing, like Scroll() below, but being exported it gives the panel a normal reply and
    // not an unknown-method error.
    void SecondaryActivate(int, int) {}
    void Scroll(int, const QString &) {}

Q_SIGNALS:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString &status);

private:
    // The owner holds this object in a unique_ptr, so the reference stays valid as long as the
    // object lives.
    StatusNotifierItem &m_owner;
    QString m_id;
    QString m_title;
    QString m_iconName;
    QString m_iconThemePath;
    DBusImageList m_icon;
};

// Serves a flat menu: an entry's id is its position in m_entries plus 1, so a new list can give an
// old id to another entry. QDBusContext lets a slot answer the current call with an error.
class DBusMenuObject : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

public:
    uint version() const { return 3; }
    QString textDirection() const { return QStringLiteral("ltr"); }
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

    void setEntries(QList<StatusNotifierItem::MenuEntry> entries)
    {
        // The revision rises before the signal carries it, so the first list set goes out as
        // revision 2. Parent 0 declares the whole menu changed.
        m_entries = std::move(entries);
        ++m_revision;
        Q_EMIT LayoutUpdated(m_revision, 0);
    }

public Q_SLOTS:
    // The return value is the first output on the bus and the reference parameter the second, so a
    // caller gets the revision and then the layout.
    uint GetLayout(int parentId, int recursionDepth, const QStringList &propertyNames, vantorel::DBusMenuLayout &layout)
    {
        if (!isItem(parentId)) {
            // Once an error reply is sent, QtDBus ignores the return value and the output
            // parameter.
            unknownItem(parentId);
            return 0;
        }
        layout = {parentId, properties(parentId, propertyNames), {}};
        // Depth 0 asks for the root alone. Any other value, -1 for no limit included, gives the
        // same result, because entries have no children.
        if (parentId == 0 && recursionDepth != 0) {
            for (int id = 1; id <= m_entries.size(); ++id)
                layout.children.append({id, properties(id, propertyNames), {}});
        }
        return m_revision;
    }

    vantorel::DBusMenuItemList GetGroupProperties(const QList<int> &ids, const QStringList &propertyNames)
    {
        DBusMenuItemList items;
        // Unknown ids are left out without an error, so one stale id does not cost the caller the
        // rest.
        for (const int id : ids) {
            if (isItem(id))
                items.append({id, properties(id, propertyNames)});
        }
        return items;
    }

    QDBusVariant GetProperty(int id, const QString &name)
    {
        if (!isItem(id)) {
            unknownItem(id);
            return {};
        }
        return QDBusVariant(properties(id, {}).value(name));
    }

    void Event(int id, const QString &eventId, const QDBusVariant &, uint) { handle(id, eventId); }

    // Handles the events whose ids are known and returns the others, so the caller can tell which
    // ones were not delivered.
    QList<int> EventGroup(const vantorel::DBusMenuEventList &events)
    {
        QList<int> unknown;
        for (const DBusMenuEvent &event : events) {
            if (isItem(event.id))
                handle(event.id, event.eventId);
            else
                unknown.append(event.id);
        }
        return unknown;
    }

    // False means the panel need not fetch the layout again before showing it: setEntries() has
    // already announced each change.
    bool AboutToShow(int) { return false; }

    QList<int> AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors)
    {
        for (const int id : ids) {
            if (!isItem(id))
                idErrors.append(id);
        }
        return {};
    }

Q_SIGNALS:
    void ItemsPropertiesUpdated(const vantorel::DBusMenuItemList &updatedProps,
                                const vantorel::DBusMenuItemKeysList &removedProps);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

private:
    // With three entries the ids 0 to 3 are valid; with none, only the root is.
    bool isItem(int id) const { return id >= 0 && id <= m_entries.size(); }

    void unknownItem(int id) { sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("no menu item %1").arg(id)); }

    // Callers check the id with isItem() first, as it is used as an index here. An empty list of
    // names asks for all properties, and names the item does not have are left out. An entry with
    // an empty label reports only the type "separator".
    QVariantMap properties(int id, const QStringList &names) const
    {
        QVariantMap all;
        if (id == 0) {
            all.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
        } else if (const StatusNotifierItem::MenuEntry &entry = m_entries.at(id - 1); entry.label.isEmpty()) {
            all.insert(QStringLiteral("type"), QStringLiteral("separator"));
        } else {
            all.insert(QStringLiteral("label"), menuLabel(entry.label));
            all.insert(QStringLiteral("enabled"), true);
            all.insert(QStringLiteral("visible"), true);
        }
        if (names.isEmpty())
            return all;
        QVariantMap chosen;
        for (const QString &name : names) {
            if (all.contains(name))
                chosen.insert(name, all.value(name));
        }
        return chosen;
    }

    // Only "clicked" on an entry does something; the root and other events, such as hovering, are
    // ignored. The action is copied out of the list, so it still runs if setEntries() replaces the
    // menu before the timer fires.
    void handle(int id, const QString &eventId)
    {
        if (id < 1 || eventId != QLatin1String("clicked"))
            return;
        // Run after the reply: an action may quit or open a window.
        if (const auto action = m_entries.at(id - 1).action)
            QTimer::singleShot(0, this, action);
    }

    QList<StatusNotifierItem::MenuEntry> m_entries;
    uint m_revision = 1;
};

// The bus name carries the process id, as in org.kde.StatusNotifierItem-4242-1, so that several
// processes can each show an icon. The last number is fixed, so two items in one process would ask
// for the same name.
StatusNotifierItem::StatusNotifierItem(const QString &id, const QString &title, QObject *parent)
    : QObject(parent)
    , m_serviceName(QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(::getpid()))
    , m_item(std::make_unique<StatusNotifierObject>(*this, id, title))
    , m_menu(std::make_unique<DBusMenuObject>())
{
    registerDBusTypes();
}

StatusNotifierItem::~StatusNotifierItem()
{
    // The watcher is created as the last part of a successful export, so it doubles as the sign
    // that show() succeeded.
    if (!m_watcher)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(kItemPath);
    bus.unregisterObject(kMenuPath);
    bus.unregisterService(m_serviceName);
}

void StatusNotifierItem::setIcon(const QString &name, const QString &themePath, const QIcon &pixmaps)
{
    // The pixmaps are rendered here, at the time of the call, so this needs a running
    // QGuiApplication. It may be called before show(): the panel then finds the icon when it first
    // reads the properties.
    m_item->setIcon(name, themePath, renderIcon(pixmaps));
}

void StatusNotifierItem::setMenu(QList<MenuEntry> entries) { m_menu->setEntries(std::move(entries)); }

// True means the item is exported and the watcher has been asked. Whether a panel took it comes
// later, through registeredChanged().
bool StatusNotifierItem::show()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    // The plain flags are needed because no member of the two classes is marked Q_SCRIPTABLE.
    const auto exports =
        QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals | QDBusConnection::ExportAllProperties;
    // The objects go up before the name is claimed, so whoever sees the name appear finds them
    // already there.
    if (!bus.registerObject(kItemPath, m_item.get(), exports) ||
        !bus.registerObject(kMenuPath, m_menu.get(), exports) || !bus.registerService(m_serviceName))
        return false;
    auto *watcher = new QDBusServiceWatcher(kWatcherService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    m_watcher = watcher;
    // A panel (re)starting brings a new watcher, which knows nothing of us.
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) {
                // An empty new owner means the watcher has left the bus. The exchange reports the
                // loss once, and not at all if the item was not registered.
                if (newOwner.isEmpty()) {
                    if (std::exchange(m_registered, false))
                        Q_EMIT registeredChanged(false);
                } else {
                    registerWithWatcher();
                }
            });
    // A watcher that is already running causes no owner change, so the first request is made here.
    // It comes after the connection above, so that a watcher starting in between is not missed.
    registerWithWatcher();
    return true;
}

void StatusNotifierItem::registerWithWatcher()
{
    QDBusMessage call = QDBusMessage::createMethodCall(kWatcherService, QStringLiteral("/StatusNotifierWatcher"),
                                                       kWatcherService, QStringLiteral("RegisterStatusNotifierItem"));
    call << m_serviceName;
    // The call is asynchronous, so a slow panel does not hold up the program, and the parent ends
    // the wait together with this item.
    auto *pending = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *pending) {
        // Deleted later because the object is still emitting the signal handled here.
        pending->deleteLater();
        const bool registered = !pending->isError();
        // A failure is reported even when the item was not registered before; otherwise a start
        // without a tray host would pass in silence. A success is reported only as a change, so a
        // watcher that directly replaces another one causes no second signal.
        if (registered != m_registered || !registered) {
            m_registered = registered;
            Q_EMIT registeredChanged(registered);
        }
    });
}

} // namespace vantorel

#include "status_notifier_item.moc"
