/*
 * Works out whether the interface is dark from the setting, the portal and the palette. All three
 * sources lead into update(), which recomputes the answer and signals only what changed. The
 * portal is read once in the background at construction and then followed through its change
 * signal, which takes precedence over a read still under way.
 */
#include "app/shell/theme_controller.h"

#include "platform/settings/settings.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QPointer>

#include <qcoro/qcorodbuspendingcall.h>

namespace vantorel {
namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");
// A portal that does not answer within this leaves the palette in charge.
constexpr int kPortalTimeoutMs = 5000;

QDBusMessage portalCall(const QString &method)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalInterface, method);
    call << kAppearance << kColorScheme;
    return call;
}

// Read answers a variant inside a variant, ReadOne a single one.
QVariant unwrapped(QVariant value)
{
    // Peels at most four layers, which bounds the work on a value nested by another process.
    for (int depth = 0; depth < 4 && value.canConvert<QDBusVariant>(); ++depth)
        value = value.value<QDBusVariant>().variant();
    return value;
}

} // namespace

ThemeController::ThemeController(Settings &settings, QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_bus(std::move(bus))
    , m_theme(settings.appTheme())
{
    // Connected before the first portal read, so no change of the setting is missed meanwhile.
    connect(&settings, &Settings::appThemeChanged, this, &ThemeController::update);
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);
    if (m_bus.isConnected()) {
        // No service name: naming one makes QtDBus look up its owner with a
        // blocking call. Only the portal sends this signal.
        m_bus.connect(QString(), kPortalPath, kPortalInterface, QStringLiteral("SettingChanged"), this,
                      SLOT(onPortalSettingChanged(QString, QString, QDBusVariant)));
    }
    // Set directly and not through update(), so construction emits nothing. The portal has not
    // answered yet, so "system" starts from the palette.
    m_dark = m_theme == QLatin1String("dark") || (m_theme == QLatin1String("system") && paletteIsDark());
    readPortal();
}

ThemeController::~ThemeController()
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

QCoro::Task<> ThemeController::readPortal()
{
    // The object may be destroyed while the coroutine waits, so self is checked after each await
    // before a member is touched. For the same reason the connection is copied into a local.
    const QPointer<ThemeController> self(this);
    if (!m_bus.isConnected())
        co_return;
    m_readingPortal = true;
    QDBusConnection bus = m_bus;
    QDBusMessage reply = co_await bus.asyncCall(portalCall(QStringLiteral("ReadOne")), kPortalTimeoutMs);
    if (!self)
        co_return;
    // Portals before version 2 only know Read.
    if (reply.type() == QDBusMessage::ErrorMessage &&
        reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
        reply = co_await bus.asyncCall(portalCall(QStringLiteral("Read")), kPortalTimeoutMs);
        if (!self)
            co_return;
    }
    // A change signalled meanwhile is newer than this answer.
    if (!m_portalSignalled && reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
        setPortalValue(reply.arguments().constFirst());
    // Cleared after the value is applied: a darkChanged caused by this answer is emitted while
    // readingPortal() is still true.
    m_readingPortal = false;
}

void ThemeController::onPortalSettingChanged(const QString &group, const QString &key, const QDBusVariant &value)
{
    // The signal is sent for every setting of the portal, so the others are filtered out here.
    if (group != kAppearance || key != kColorScheme)
        return;
    m_portalSignalled = true;
    setPortalValue(QVariant::fromValue(value));
}

void ThemeController::setPortalValue(const QVariant &value)
{
    // 1 prefers dark, 2 prefers light, 0 states no preference; anything else
    // is not an answer.
    const QVariant scheme = unwrapped(value);
    // Checked by type because toLongLong() would also accept a bool or a string such as "1".
    switch (scheme.typeId()) {
    case QMetaType::UInt:
    case QMetaType::Int:
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::Short:
    case QMetaType::ULongLong:
    case QMetaType::LongLong:
        break;
    default:
        return;
    }
    const qlonglong number = scheme.toLongLong();
    if (number < 0 || number > 2)
        return;
    // No preference is stored as an empty optional, which makes update() fall back to the palette;
    // 1 becomes true and 2 false.
    m_portalDark = number == 0 ? std::nullopt : std::optional<bool>(number == 1);
    update();
}

bool ThemeController::paletteIsDark()
{
    // Without a GUI application there is no palette to ask, and the answer is light.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return false;
    // Lightness runs from 0 to 255, so 128 splits it in the middle.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

bool ThemeController::eventFilter(QObject *watched, QEvent *event)
{
    // A filter on the application object sees the events of other objects too, hence the check on
    // the receiver. The event is passed on, not consumed.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange)
        update();
    return QObject::eventFilter(watched, event);
}

// A setting other than "dark" or "system" means light. Each member is stored before its signal, so
// a handler reads the new value; themeChanged comes first, while dark() may still give the old
// answer.
void ThemeController::update()
{
    const QString theme = m_settings.appTheme();
    bool dark = false;
    if (theme == QLatin1String("dark"))
        dark = true;
    else if (theme == QLatin1String("system"))
        dark = m_portalDark.value_or(paletteIsDark());
    if (theme != m_theme) {
        m_theme = theme;
        Q_EMIT themeChanged();
    }
    if (dark != m_dark) {
        m_dark = dark;
        Q_EMIT darkChanged();
    }
}

} // namespace vantorel
