#pragma once
// The tray icon as a StatusNotifierItem on the session bus, its menu as a
// com.canonical.dbusmenu object: what KDE, GNOME (AppIndicator), XFCE,
// Cinnamon and LXQt panels show, with no widget toolkit in the process.
#include <QIcon>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QString>

#include <functional>
#include <memory>

namespace vantorel {

class StatusNotifierObject;
class DBusMenuObject;

class StatusNotifierItem : public QObject {
    Q_OBJECT

public:
    // A menu entry; one without a label is a separator.
    struct MenuEntry {
        QString label;
        std::function<void()> action;
    };

    StatusNotifierItem(const QString &id, const QString &title, QObject *parent = nullptr);
    ~StatusNotifierItem() override;

    // `name` is an icon of the theme (in `themePath` when that is not empty)
    // for panels that draw named icons; `pixmaps` are for the others.
    void setIcon(const QString &name, const QString &themePath, const QIcon &pixmaps);
    void setMenu(QList<MenuEntry> entries);

    // Exports the item and registers it with the panel's watcher, again
    // whenever a watcher appears (a panel restarting). False when the
    // session bus is out of reach.
    bool show();
    // A panel took the item.

Q_SIGNALS:
    // A click on the icon, at a screen position (null when the panel gives none).
    void activated(QPoint position);
    void registeredChanged(bool registered);

private:
    friend class StatusNotifierObject;
    friend class DBusMenuObject;
    void registerWithWatcher();

    QString m_serviceName;
    std::unique_ptr<StatusNotifierObject> m_item;
    std::unique_ptr<DBusMenuObject> m_menu;
    QObject *m_watcher = nullptr;
    bool m_registered = false;
};

} // namespace vantorel
