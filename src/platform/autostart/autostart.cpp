/*
 * Switches launch at login on and off by writing or deleting one desktop entry, and reads the
 * state back from that file whenever it is asked. The object holds just the program and the
 * entry's path, so changes made to the file elsewhere are seen at the next call. entryText
 * supplies the text that setEnabled writes, and upgradeEarlierEntry compares the file with a
 * variant of that text before it lets setEnabled replace it.
 */
#include "platform/autostart/autostart.h"

#include "platform/app_id.h"
#include "platform/error.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace vantorel {
namespace {

// Exec quoting of the desktop-entry format: the path in double quotes with
// \ " ` $ escaped, then every backslash doubled for the string value.
QByteArray quotedExec(const QString &program)
{
    // A $ becomes \$ and then \\$ in the file, and a backslash ends up as four. Doubling must
    // follow escaping, or the backslashes that escaping adds would be used up when the string
    // value is read.
    QByteArray quoted;
    for (const char c : program.toUtf8()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted.replace("\\", "\\\\");
    return '"' + quoted + '"';
}

} // namespace

Autostart Autostart::forLauncher()
{
    // applicationDirPath() needs a QCoreApplication to exist. A neighbouring file counts only if
    // it can be executed.
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/vantorel");
    return Autostart(QFileInfo(beside).isExecutable() ? beside : QStringLiteral(VANTOREL_LAUNCHER_INSTALL_PATH));
}

QString Autostart::defaultEntryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart/") +
           QLatin1String(kAppId) + QStringLiteral(".desktop");
}

Autostart::Autostart(QString program, QString entryPath)
    : m_program(std::move(program))
    , m_entryPath(std::move(entryPath))
{
}

// upgradeEarlierEntry recognises an entry by comparing whole texts, so an edit here also changes
// which files it matches.
QByteArray Autostart::entryText(const QString &program)
{
    return QByteArrayLiteral("[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Vantorel\n"
                             "Comment=Track how visible your brand is on AI search engines\n"
                             "Exec=") +
           quotedExec(program) +
           // At login the tray stays behind its icon, or out of sight where no panel shows one.
           QByteArrayLiteral(" --hidden\n"
                             "Icon=app.vantorel.Vantorel\n"
                             "Terminal=false\n"
                             "NoDisplay=true\n"
                             // Start after the panel, so that the tray icon finds its host.
                             "X-GNOME-Autostart-enabled=true\n"
                             "X-GNOME-Autostart-Delay=5\n"
                             "X-KDE-autostart-after=panel\n");
}

bool Autostart::upgradeEarlierEntry()
{
    QFile file(m_entryPath);
    if (!QFileInfo(m_entryPath).isFile() || !file.open(QIODevice::ReadOnly))
        return false;
    QByteArray earlier = entryText(m_program);
    // Dropping the option turns Exec="/usr/bin/vantorel" --hidden into Exec="/usr/bin/vantorel". A
    // current entry, one for another program or one that differs by a single byte fails the
    // comparison and stays.
    earlier.replace(" --hidden\n", "\n");
    if (file.read(64 * 1024) != earlier)
        return false;
    file.close();
    try {
        setEnabled(true);
    } catch (const Error &) {
        // QSaveFile replaces the old entry only when its commit succeeds, so after a failed write
        // the earlier entry is still there.
        return false;
    }
    return true;
}

bool Autostart::isEnabled() const
{
    QFile file(m_entryPath);
    if (!QFileInfo(m_entryPath).isFile() || !file.open(QIODevice::ReadOnly))
        return false;
    bool inMainGroup = false;
    // An entry is a small file; anything longer is not one of ours to trust.
    const QList<QByteArray> lines = file.read(64 * 1024).split('\n');
    for (const QByteArray &raw : lines) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            // Keys count only inside the main group: a Hidden=true under [Desktop Action New]
            // changes nothing.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup)
            continue;
        const qsizetype equals = line.indexOf('=');
        if (equals < 0)
            continue;
        // Trimming both sides lets "Hidden = true" match as well. Neither switch needs to be
        // present; a file without them counts as enabled.
        const QByteArray key = line.left(equals).trimmed();
        const QByteArray value = line.mid(equals + 1).trimmed();
        if (key == "Hidden" && value == "true")
            return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false")
            return false;
    }
    return true;
}

void Autostart::setEnabled(bool enabled)
{
    if (!enabled) {
        QFile file(m_entryPath);
        // exists() follows links and reports false for a link whose target is gone, so isSymLink()
        // is asked too and such a link is still removed. With nothing at the path the entry is
        // already off, which is no error.
        if (!QFileInfo::exists(m_entryPath) && !QFileInfo(m_entryPath).isSymLink())
            return;
        if (!file.remove())
            throw Error(QStringLiteral("Could not remove %1: %2").arg(m_entryPath, file.errorString()));
        return;
    }
    const QString folder = QFileInfo(m_entryPath).absolutePath();
    if (!QDir().mkpath(folder))
        throw Error(QStringLiteral("Could not create the folder %1.").arg(folder));
    QSaveFile file(m_entryPath);
    if (!file.open(QIODevice::WriteOnly))
        throw Error(QStringLiteral("Could not write %1: %2").arg(m_entryPath, file.errorString()));
    // The result of write() needs no check here: QSaveFile remembers a write error and then fails
    // in commit().
    file.write(entryText(m_program));
    if (!file.commit())
        throw Error(QStringLiteral("Could not write %1: %2").arg(m_entryPath, file.errorString()));
}

} // namespace vantorel
