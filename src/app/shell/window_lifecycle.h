#pragma once
// The tray's QML windows and their engine, built when a window is first
// needed and given back once none has been shown for a while, so the waiting
// tray holds no engine, scene graph or window of its own.
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <memory>

class QQmlApplicationEngine;
class QQuickWindow;

namespace vantorel {

class WindowLifecycle : public QObject {
    Q_OBJECT

public:
    // A window hidden for `releaseAfter` with none other shown lets go of everything.
    explicit WindowLifecycle(std::chrono::milliseconds releaseAfter, QObject *parent = nullptr);
    ~WindowLifecycle() override;

    // The window whose root has `objectName`, loaded from `file` (in the
    // module's qml folder) when it is not built; null if it does not load.
    QQuickWindow *window(const QString &file, const QString &objectName);
    // Null when it is not built.
    QQuickWindow *existingWindow(const QString &objectName) const;
    bool isBuilt() const { return m_engine != nullptr; }
    bool anyWindowVisible() const;

    // Drops the windows and the engine now, and hands the freed heap back.
    void release();

Q_SIGNALS:
    // A window of this lifecycle was shown or hidden.
    void windowVisibilityChanged(QQuickWindow *window);
    void released();

private:
    void onVisibilityChanged(QQuickWindow *window);

    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QList<QPointer<QQuickWindow>> m_windows;
    QTimer m_releaseTimer;
};

} // namespace vantorel
