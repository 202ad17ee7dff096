/*
 * Turns logind's PrepareForSleep signal on D-Bus into a plain callback at wake-up, through a small
 * QObject whose slot the bus connection calls.
 */
#include "platform/power/system_resume.h"

namespace vantorel {
namespace {

class ResumeListener : public QObject {
    Q_OBJECT
public:
    ResumeListener(QObject *parent, std::function<void()> onResume)
        : QObject(parent)
        , m_onResume(std::move(onResume))
    {
    }

public Q_SLOTS:
    void onPrepareForSleep(bool sleeping)
    {
        // logind sends true just before sleep and false after waking.
        if (!sleeping)
            m_onResume();
    }

private:
    std::function<void()> m_onResume;
};

} // namespace

bool onSystemResume(const QDBusConnection &bus, QObject *context, std::function<void()> onResume)
{
    // The context owns the listener as its QObject parent, so destroying the context also ends the
    // callbacks.
    auto *listener = new ResumeListener(context, std::move(onResume));
    QDBusConnection connection(bus);
    if (connection.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                           QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                           listener, SLOT(onPrepareForSleep(bool))))
        return true;
    // Without a match the slot would never run, so the listener is freed now instead of lingering
    // until the context dies.
    delete listener;
    return false;
}

} // namespace vantorel

#include "system_resume.moc"
