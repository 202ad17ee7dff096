#pragma once
// Whether the system's desktop database already names the handler of a URL
// scheme, as an installed package leaves it (update-desktop-database).
#include <QString>
#include <QStringList>

namespace vantorel {

// Reads applications/mimeinfo.cache in the XDG data dirs, most important
// first. The first dir that names any handler for x-scheme-handler/<scheme>
// decides: true when desktopId is its preferred one and its entry is still
// there. Unreadable or oversized caches count as naming nothing.
bool systemNamesUrlHandler(const QStringList &dataDirs, const QString &scheme, const QString &desktopId);

} // namespace vantorel
