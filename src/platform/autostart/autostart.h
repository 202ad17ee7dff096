#pragma once
// Launch at login through an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/app.vantorel.Vantorel.desktop) that runs the
// vantorel command line, which becomes the tray (`vantorel --hidden`: no
// popover at login).
#include <QString>

namespace vantorel {

class Autostart {
public:
    // The user's entry for this application.
    static QString defaultEntryPath();
    // The entry for `vantorel`, which becomes the tray: the one beside this
    // executable in a build tree, else the installed one.
    static Autostart forLauncher();

    // `program`: the executable the entry starts (absolute path).
    explicit Autostart(QString program, QString entryPath = defaultEntryPath());

    const QString &program() const { return m_program; }
    const QString &entryPath() const { return m_entryPath; }

    // What the file says now: it exists and is neither hidden nor switched
    // off (Hidden=true, X-GNOME-Autostart-enabled=false).
    bool isEnabled() const;

    // Writes the entry, or removes it. Throws Error with the reason when the
    // folder or the file cannot be written.
    void setEnabled(bool enabled);

    // Rewrites an entry that an earlier version wrote (without --hidden, so
    // the popover opened at login where no panel shows the icon); an entry
    // edited by hand is left alone. True when it was rewritten.
    bool upgradeEarlierEntry();

    // The entry's text for `program`.
    static QByteArray entryText(const QString &program);

private:
    QString m_program;
    QString m_entryPath;
};

} // namespace vantorel
