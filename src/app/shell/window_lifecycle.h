#pragma once
// The tray's QML windows and their engine, built when a window is first
// needed and given back once none has been shown for a while, so the waiting
// tray holds no engine, scene graph or window of its own.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <memory>

class QQmlApplicationEngine;
class QQuickWindow;

namespace vantorel {

class WindowLifecycle : public QObject {
    Q_OBJECT

public:
    // Windows are loaded from files under `base`; once none has been shown
    // for `releaseAfter`, everything is let go.
    WindowLifecycle(const QUrl &base, std::chrono::milliseconds releaseAfter, QObject *parent = nullptr);
    ~WindowLifecycle() override;

    // The window whose root has `objectName`, loaded from `file` when it is
    // not built; null if it does not load.
    QQuickWindow *window(const QString &file, const QString &objectName);
    bool isBuilt() const { return m_engine != nullptr; }
    bool anyWindowVisible() const;

    // Drops the windows and the engine now, and hands the freed heap back.
    void release();

Q_SIGNALS:
    void released();

private:
    // Null when it is not built.
    QQuickWindow *existingWindow(const QString &objectName) const;
    void onVisibilityChanged(QQuickWindow *window);
    void forgetWindows();

    QUrl m_base;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QList<QPointer<QQuickWindow>> m_windows;
    QTimer m_releaseTimer;
};

} // namespace vantorel
