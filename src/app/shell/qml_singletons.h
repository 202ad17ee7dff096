#pragma once
// What the tray's QML reaches of the application: the objects the tray
// builds once, as singletons of `Vantorel.Core` that C++ owns. The tray
// hands them over with `provideQmlSingletons` before any window loads; the
// engine asks for each on first use.
#include "app/shell/popover_controller.h"
#include "app/shell/settings/general_settings_controller.h"
#include "app/shell/settings/peec_settings_controller.h"
#include "app/shell/settings/routines_settings_controller.h"
#include "app/shell/shell.h"
#include "app/shell/theme_controller.h"

#include <QtQml/qqml.h>

class QJSEngine;
class QQmlEngine;

namespace vantorel {

struct QmlSingletons {
    Shell *shell = nullptr;
    PopoverController *popover = nullptr;
    ThemeController *theme = nullptr;
    GeneralSettingsController *general = nullptr;
    PeecSettingsController *peec = nullptr;
    RoutinesSettingsController *routines = nullptr;
};

// Registers the module's types and keeps `singletons` for the engine.
void provideQmlSingletons(const QmlSingletons &singletons);

namespace qml {

// The engine must not delete what the tray owns.
QObject *handOver(QObject *object, QJSEngine *engine);
const QmlSingletons &singletons();

struct ShellSingleton {
    Q_GADGET
    QML_FOREIGN(vantorel::Shell)
    QML_SINGLETON
    QML_NAMED_ELEMENT(Shell)
public:
    static Shell *create(QQmlEngine *, QJSEngine *engine)
    {
        return static_cast<Shell *>(handOver(singletons().shell, engine));
    }
};

struct PopoverStateSingleton {
    Q_GADGET
    QML_FOREIGN(vantorel::PopoverController)
    QML_SINGLETON
    QML_NAMED_ELEMENT(PopoverState)
public:
    static PopoverController *create(QQmlEngine *, QJSEngine *engine)
    {
        return static_cast<PopoverController *>(handOver(singletons().popover, engine));
    }
};

struct ThemeControllerSingleton {
    Q_GADGET
    QML_FOREIGN(vantorel::ThemeController)
    QML_SINGLETON
    QML_NAMED_ELEMENT(ThemeController)
public:
    static ThemeController *create(QQmlEngine *, QJSEngine *engine)
    {
        return static_cast<ThemeController *>(handOver(singletons().theme, engine));
    }
};

struct GeneralSettingsSingleton {
    Q_GADGET
    QML_FOREIGN(vantorel::GeneralSettingsController)
    QML_SINGLETON
    QML_NAMED_ELEMENT(GeneralSettings)
public:
    static GeneralSettingsController *create(QQmlEngine *, QJSEngine *engine)
    {
        return static_cast<GeneralSettingsController *>(handOver(singletons().general, engine));
    }
};

struct PeecSettingsSingleton {
    Q_GADGET
    QML_FOREIGN(vantorel::PeecSettingsController)
    QML_SINGLETON
    QML_NAMED_ELEMENT(PeecSettings)
public:
    static PeecSettingsController *create(QQmlEngine *, QJSEngine *engine)
    {
        return static_cast<PeecSettingsController *>(handOver(singletons().peec, engine));
    }
};

struct RoutinesSettingsSingleton {
    Q_GADGET
    QML_FOREIGN(vantorel::RoutinesSettingsController)
    QML_SINGLETON
    QML_NAMED_ELEMENT(RoutinesSettings)
public:
    static RoutinesSettingsController *create(QQmlEngine *, QJSEngine *engine)
    {
        return static_cast<RoutinesSettingsController *>(handOver(singletons().routines, engine));
    }
};

// The open routine sheet's editor, known to QML by its properties only.
struct RoutineEditorForeign {
    Q_GADGET
    QML_FOREIGN(vantorel::RoutineEditor)
    QML_ANONYMOUS
};

} // namespace qml
} // namespace vantorel
