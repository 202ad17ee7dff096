/*
 * Gives QCoreApplication the name from kAppName, the version fixed at build time by
 * VANTOREL_VERSION, and the organisation domain.
 */
#include "platform/app_id.h"

#include <QCoreApplication>

namespace vantorel {

void setApplicationIdentity()
{
    QCoreApplication::setApplicationName(QString::fromLatin1(kAppName));
    QCoreApplication::setApplicationVersion(QStringLiteral(VANTOREL_VERSION));
    QCoreApplication::setOrganizationDomain(QStringLiteral("vantorel.app"));
}

} // namespace vantorel
