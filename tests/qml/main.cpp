#include <QIcon>
#include <QQmlContext>
#include <QQmlEngine>
#include <QStandardPaths>
#include <QtQuickTest>

// Generated from Vantorel.Core's declarations (qt_add_qml_module).
void qml_register_types_Vantorel_Core();

// Hands the cases a folder for their pictures: VANTOREL_QML_SHOTS, or nothing
// (the pictures are then grabbed and checked but not written). The offscreen
// platform has no icon theme, so the bundled drawings show unless
// VANTOREL_ICON_THEME names one (to see the icons as a desktop would).
class Setup : public QObject {
    Q_OBJECT
public Q_SLOTS:
    void applicationAvailable()
    {
        const QString theme = qEnvironmentVariable("VANTOREL_ICON_THEME");
        if (theme.isEmpty())
            return;
        QIcon::setThemeSearchPaths(QIcon::themeSearchPaths() +
                                   QStandardPaths::locateAll(QStandardPaths::GenericDataLocation,
                                                             QStringLiteral("icons"), QStandardPaths::LocateDirectory));
        QIcon::setThemeName(theme);
    }

    void qmlEngineAvailable(QQmlEngine *engine)
    {
        // The module lives in a static library the linker would otherwise leave out.
        static const bool registered = (qml_register_types_Vantorel_Core(), true);
        Q_UNUSED(registered);
        engine->addImportPath(QStringLiteral("qrc:/"));
        engine->rootContext()->setContextProperty(QStringLiteral("shotsDir"),
                                                  qEnvironmentVariable("VANTOREL_QML_SHOTS"));
    }
};

QUICK_TEST_MAIN_WITH_SETUP(vantorel_qml, Setup)

#include "main.moc"
