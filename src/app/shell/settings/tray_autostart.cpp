/*
 * Picks the executable that the login entry starts, preferring an executable sibling over the
 * compiled-in install path.
 */
#include "app/shell/settings/tray_autostart.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace vantorel {

Autostart trayAutostart()
{
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/vantorel");
    return Autostart(QFileInfo(beside).isExecutable() ? beside : QStringLiteral(VANTOREL_CLI_INSTALL_PATH));
}

} // namespace vantorel
