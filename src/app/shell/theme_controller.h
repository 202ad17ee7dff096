#pragma once
// Whether the windows are drawn dark: the "app.theme" setting, followed live,
// and for "system" the desktop's colour-scheme preference from the
// xdg-desktop-portal, or the palette when no portal answers.
#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace vantorel {

class Settings;

class ThemeController : public QObject {
    Q_OBJECT
    // "system", "light" or "dark". The view rebuilds its content when it changes.
    Q_PROPERTY(QString theme READ theme NOTIFY themeChanged)
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)

public:
    // Asks the portal on `bus` at once, without waiting for the answer.
    explicit ThemeController(Settings &settings, QDBusConnection bus = QDBusConnection::sessionBus(),
                             QObject *parent = nullptr);
    ~ThemeController() override;

    QString theme() const { return m_theme; }
    bool dark() const { return m_dark; }
    // The first read of the portal has not ended yet.
    bool readingPortal() const { return m_readingPortal; }

Q_SIGNALS:
    void themeChanged();
    void darkChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private Q_SLOTS:
    void onPortalSettingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    QCoro::Task<> readPortal();
    void setPortalValue(const QVariant &value);
    void update();
    static bool paletteIsDark();

    Settings &m_settings;
    QDBusConnection m_bus;
    QString m_theme;
    bool m_dark = false;
    std::optional<bool> m_portalDark;
    bool m_readingPortal = false;
    bool m_portalSignalled = false; // a change arrived before the first read ended
};

} // namespace vantorel
