#pragma once
// The classes Qt Wayland 6.4 gives a shell-integration plugin, declared as
// its private headers declare them. Debian 12 ships none of those headers for
// Qt 6, so the few the layer-shell module derives from or calls are copied
// here: same bases, same virtual functions in the same order, same members.
// The build takes this module only for Qt 6.4 and the module refuses to load
// under any other version, since nothing checks a private layout but that.
#include <QMetaObject>
#include <QObject>
#include <QRegion>
#include <QString>
#include <QStringList>
#include <QtWaylandClient/qtwaylandclientglobal.h>

struct wl_surface;

QT_BEGIN_NAMESPACE

class QPlatformWindow;
class QVariant;
class QWindow;

namespace QtWaylandClient {

class QWaylandDisplay;
class QWaylandInputDevice;

// Only called through, never derived from or made here, so only the
// functions the module calls are named.
class Q_WAYLANDCLIENT_EXPORT QWaylandWindow {
public:
    QWaylandWindow() = delete;
    void handleExpose(const QRegion &region);
};

class Q_WAYLANDCLIENT_EXPORT QWaylandShellSurface : public QObject {
    // What Q_OBJECT declares; the library defines it.
public:
    static const QMetaObject staticMetaObject;
    const QMetaObject *metaObject() const override;
    void *qt_metacast(const char *name) override;
    int qt_metacall(QMetaObject::Call call, int id, void **arguments) override;

    explicit QWaylandShellSurface(QWaylandWindow *window);
    ~QWaylandShellSurface() override {}
    virtual bool resize(QWaylandInputDevice *, Qt::Edges) { return false; }
    virtual bool move(QWaylandInputDevice *) { return false; }
    virtual bool showWindowMenu(QWaylandInputDevice *) { return false; }
    virtual void setTitle(const QString &) {}
    virtual void setAppId(const QString &) {}

    virtual void setWindowFlags(Qt::WindowFlags flags);

    virtual bool isExposed() const { return true; }
    virtual bool handleExpose(const QRegion &) { return false; }

    virtual void raise() {}
    virtual void lower() {}
    virtual void setContentOrientationMask(Qt::ScreenOrientations) {}

    virtual void sendProperty(const QString &name, const QVariant &value);

    virtual void applyConfigure() {}
    virtual void requestWindowStates(Qt::WindowStates) {}
    virtual bool wantsDecorations() const { return false; }
    virtual QMargins serverSideFrameMargins() const { return QMargins(); }

    virtual void propagateSizeHints() {}

    virtual void setWindowGeometry(const QRect &) {}
    virtual void setWindowPosition(const QPoint &) {}

    virtual bool requestActivate() { return false; }
    virtual void setXdgActivationToken(const QString &token);
    virtual void requestXdgActivationToken(quint32 serial);

    inline QWaylandWindow *window() { return m_window; }
    QPlatformWindow *platformWindow();
    struct wl_surface *wlSurface();

protected:
    void resizeFromApplyConfigure(const QSize &sizeWithMargins, const QPoint &offset = {0, 0});
    void applyConfigureWhenPossible();

private:
    QWaylandWindow *m_window = nullptr;
};

class Q_WAYLANDCLIENT_EXPORT QWaylandShellIntegration {
public:
    QWaylandShellIntegration() {}
    virtual ~QWaylandShellIntegration() {}

    virtual bool initialize(QWaylandDisplay *display) = 0;
    virtual QWaylandShellSurface *createShellSurface(QWaylandWindow *window) = 0;
    virtual void *nativeResourceForWindow(const QByteArray &, QWindow *) { return nullptr; }
};

class Q_WAYLANDCLIENT_EXPORT QWaylandShellIntegrationFactory {
public:
    static QWaylandShellIntegration *create(const QString &name, QWaylandDisplay *display,
                                            const QStringList &args = QStringList());
};

class Q_WAYLANDCLIENT_EXPORT QWaylandShellIntegrationPlugin : public QObject {
public:
    static const QMetaObject staticMetaObject;
    const QMetaObject *metaObject() const override;
    void *qt_metacast(const char *name) override;
    int qt_metacall(QMetaObject::Call call, int id, void **arguments) override;

    explicit QWaylandShellIntegrationPlugin(QObject *parent = nullptr);
    ~QWaylandShellIntegrationPlugin() override;

    virtual QWaylandShellIntegration *create(const QString &key, const QStringList &paramList) = 0;
};

} // namespace QtWaylandClient

QT_END_NAMESPACE

#define VANTOREL_SHELL_INTEGRATION_IID "org.qt-project.Qt.WaylandClient.QWaylandShellIntegrationFactoryInterface.5.3"
