#include "platform/desktop/url_scheme_handler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace vantorel {

namespace {

// A full desktop database is a few hundred kilobytes.
constexpr qint64 kMaxCacheBytes = 8 * 1024 * 1024;

// The handlers the cache lists for mimeType, in its order of preference.
QStringList cachedHandlers(const QString &cachePath, const QString &mimeType)
{
    QFile file(cachePath);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxCacheBytes)
        return {};
    // In pieces: read(n) would reserve the whole limit up front.
    QByteArray bytes;
    bytes.reserve(file.size());
    char piece[64 * 1024];
    qint64 got = 0;
    while ((got = file.read(piece, sizeof piece)) > 0) {
        if (bytes.size() + got > kMaxCacheBytes)
            return {};
        bytes.append(piece, got);
    }
    if (got < 0)
        return {};
    bool inCache = false;
    for (const QString &raw : QString::fromUtf8(bytes).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inCache = line == QLatin1String("[MIME Cache]");
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (!inCache || equals <= 0)
            continue;
        // MIME types compare without regard to case.
        if (line.left(equals).trimmed().compare(mimeType, Qt::CaseInsensitive) != 0)
            continue;
        QStringList handlers = line.mid(equals + 1).split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString &handler : handlers)
            handler = handler.trimmed();
        handlers.removeAll(QString());
        return handlers;
    }
    return {};
}

} // namespace

bool systemNamesUrlHandler(const QStringList &dataDirs, const QString &scheme, const QString &desktopId)
{
    const QString mimeType = QStringLiteral("x-scheme-handler/") + scheme;
    for (const QString &dataDir : dataDirs) {
        if (dataDir.isEmpty())
            continue;
        const QDir applications(QDir(dataDir).filePath(QStringLiteral("applications")));
        QStringList handlers = cachedHandlers(applications.filePath(QStringLiteral("mimeinfo.cache")), mimeType);
        // A cache left behind by a removed package names an entry that is gone.
        if (!QFileInfo::exists(applications.filePath(desktopId)))
            handlers.removeAll(desktopId);
        if (!handlers.isEmpty())
            return handlers.constFirst() == desktopId;
    }
    return false;
}

} // namespace vantorel
