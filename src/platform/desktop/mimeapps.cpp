#include "platform/desktop/mimeapps.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSaveFile>
#include <QStandardPaths>

namespace vantorel {

std::optional<QByteArray> withDefaultHandler(const QByteArray &text, const QString &mimeType, const QString &desktopId)
{
    const QByteArray key = mimeType.toUtf8();
    const QList<QByteArray> lines = text.split('\n');
    qsizetype header = -1; // index of the first [Default Applications] line
    bool inSection = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        if (line.startsWith('[')) {
            inSection = line == "[Default Applications]";
            if (inSection && header < 0)
                header = i;
        } else if (inSection && line.contains('=') && line.left(line.indexOf('=')).trimmed() == key) {
            return std::nullopt;
        }
    }
    QByteArray entry = key + '=' + desktopId.toUtf8();
    if (header < 0) {
        QByteArray out = text;
        if (!out.isEmpty() && !out.endsWith('\n'))
            out += '\n';
        return out + "[Default Applications]\n" + entry + '\n';
    }
    // Keep the file's line ends: a header written with CR LF gets a CR LF entry.
    entry += lines.at(header).endsWith('\r') ? "\r\n" : "\n";
    qsizetype offset = 0;
    for (qsizetype i = 0; i <= header; ++i)
        offset += lines.at(i).size() + 1;
    QByteArray out = text;
    if (offset > out.size()) { // the header is the last line, without a line end
        out += '\n';
        offset = out.size();
    }
    return out.insert(offset, entry);
}

QString userMimeAppsListPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/mimeapps.list");
}

MimeDefault setDefaultHandlerIfUnset(const QString &path, const QString &mimeType, const QString &desktopId)
{
    QByteArray text;
    QFile current(path);
    if (current.exists()) {
        if (!current.open(QIODevice::ReadOnly))
            return MimeDefault::Failed;
        text = current.readAll();
        if (current.error() != QFileDevice::NoError)
            return MimeDefault::Failed;
        current.close();
    }
    const auto changed = withDefaultHandler(text, mimeType, desktopId);
    if (!changed)
        return MimeDefault::AlreadySet;
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Written beside and renamed over: a crash or a full disk never leaves
    // the user's list cut short.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(*changed) != changed->size() || !file.commit())
        return MimeDefault::Failed;
    return MimeDefault::Added;
}

} // namespace vantorel
