#include "app/shell/window_lifecycle.h"

#include "platform/log/log.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QUrl>

#include <algorithm>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vantorel {

WindowLifecycle::WindowLifecycle(const QUrl &base, std::chrono::milliseconds releaseAfter, QObject *parent)
    : QObject(parent)
    , m_base(base)
{
    m_releaseTimer.setSingleShot(true);
    m_releaseTimer.setInterval(releaseAfter);
    connect(&m_releaseTimer, &QTimer::timeout, this, [this] {
        if (anyWindowVisible())
            m_releaseTimer.start();
        else
            release();
    });
}

WindowLifecycle::~WindowLifecycle()
{
    // A window deleted while shown says it was hidden: nothing here is left to hear it.
    forgetWindows();
}

void WindowLifecycle::forgetWindows()
{
    for (const QPointer<QQuickWindow> &window : std::as_const(m_windows)) {
        if (window)
            window->disconnect(this);
    }
    m_windows.clear();
}

QQuickWindow *WindowLifecycle::existingWindow(const QString &objectName) const
{
    for (const QPointer<QQuickWindow> &window : m_windows) {
        if (window && window->objectName() == objectName)
            return window;
    }
    return nullptr;
}

QQuickWindow *WindowLifecycle::window(const QString &file, const QString &objectName)
{
    if (QQuickWindow *existing = existingWindow(objectName))
        return existing;
    if (!m_engine) {
        m_engine = std::make_unique<QQmlApplicationEngine>();
        // The views' modules are compiled in, under the resource root.
        m_engine->addImportPath(QStringLiteral("qrc:/"));
    }
    const qsizetype before = m_engine->rootObjects().size();
    m_engine->load(m_base.resolved(QUrl(file)));
    const QList<QObject *> roots = m_engine->rootObjects();
    QQuickWindow *window = nullptr;
    for (qsizetype i = before; i < roots.size() && !window; ++i) {
        if (roots.at(i)->objectName() == objectName)
            window = qobject_cast<QQuickWindow *>(roots.at(i));
    }
    if (!window)
        return nullptr;
    // Hidden, a window keeps neither its scene graph nor its graphics context.
    window->setPersistentGraphics(false);
    window->setPersistentSceneGraph(false);
    m_windows.append(window);
    connect(window, &QWindow::visibleChanged, this, [this, window] { onVisibilityChanged(window); });
    return window;
}

bool WindowLifecycle::anyWindowVisible() const
{
    // Windows a loaded one opened itself (a sheet, a menu) count too.
    const QWindowList windows = QGuiApplication::topLevelWindows();
    return std::any_of(windows.cbegin(), windows.cend(),
                       [](QWindow *window) { return window->isVisible() && qobject_cast<QQuickWindow *>(window); });
}

void WindowLifecycle::onVisibilityChanged(QQuickWindow *window)
{
    if (window->isVisible()) {
        m_releaseTimer.stop();
    } else {
        window->releaseResources();
        // Checked again when it fires: a window this one opened may still be shown.
        m_releaseTimer.start();
    }
}

void WindowLifecycle::release()
{
    m_releaseTimer.stop();
    if (!m_engine)
        return;
    forgetWindows();
    // Deletes the windows it loaded; what they handed to deleteLater() goes too.
    m_engine.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
    logDebug(LogCategory::App, QStringLiteral("the windows were given back"));
    Q_EMIT released();
}

} // namespace vantorel
