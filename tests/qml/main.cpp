#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

// Hands the cases a folder for their pictures: VANTOREL_QML_SHOTS, or nothing
// (the pictures are then grabbed and checked but not written).
class Setup : public QObject {
    Q_OBJECT
public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->rootContext()->setContextProperty(QStringLiteral("shotsDir"),
                                                  qEnvironmentVariable("VANTOREL_QML_SHOTS"));
    }
};

QUICK_TEST_MAIN_WITH_SETUP(vantorel_qml, Setup)

#include "main.moc"
