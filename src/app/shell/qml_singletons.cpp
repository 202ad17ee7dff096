#include "app/shell/qml_singletons.h"

#include <QJSEngine>

// Generated from the module's declarations (qt_add_qml_module).
void qml_register_types_Vantorel_Core();

namespace vantorel {

namespace {
QmlSingletons g_singletons;
} // namespace

void provideQmlSingletons(const QmlSingletons &singletons)
{
    g_singletons = singletons;
    // A static library's registration would otherwise be left out by the linker.
    qml_register_types_Vantorel_Core();
}

namespace qml {

const QmlSingletons &singletons() { return g_singletons; }

QObject *handOver(QObject *object, QJSEngine *engine)
{
    // A window loaded before the tray handed its objects over is a programming error.
    Q_ASSERT(object);
    if (object)
        engine->setObjectOwnership(object, QJSEngine::CppOwnership);
    return object;
}

} // namespace qml
} // namespace vantorel
