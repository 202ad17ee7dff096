#pragma once
// Routine briefs as desktop notifications: whether they may be posted, what a
// brief carries, and a click that brings the application to the front.
#include "platform/notifications/notifications.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <memory>

namespace vantorel {

// Longest body in user-perceived characters; longer ones keep
// kNotificationBodyKept characters followed by "…".
inline constexpr int kNotificationBodyLimit = 220;
inline constexpr int kNotificationBodyKept = 217;

// One paragraph, link-free and shortened: white space runs become one space,
// URLs become "[link]", control and format characters go, spaces and tabs are
// trimmed from both ends, and the result is cut to the limit.
QString notificationBody(const QString &text);

// "Brief · " followed by the routine's name.
QString briefTitle(const QString &routineName);

// The brief for one reply: title, body, the default sound, the application's
// desktop entry and icon, and a "default" action. `identifier` tells briefs
// apart (the routine's id, "-", a new random UUID).
DesktopNotification briefNotification(const QUuid &routineId, const QString &routineName, const QString &reply,
                                      const QString &identifier);

// The hints that carry the routine's id (upper-case UUID text) and the
// brief's identifier, beside the standard ones.
inline constexpr const char *kRoutineIdHint = "x-vantorel-routine-id";
inline constexpr const char *kBriefIdentifierHint = "x-vantorel-identifier";
// The sound played, by its freedesktop sound-theme name.
inline constexpr const char *kBriefSoundName = "message-new-instant";

// Posts briefs through a notification service once it knows that one answers.
class RoutineNotifier : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool authorized READ authorized NOTIFY authorizedChanged)

public:
    explicit RoutineNotifier(std::unique_ptr<NotificationService> service, QObject *parent = nullptr);
    ~RoutineNotifier() override;

    NotificationService *service() const { return m_service.get(); }
    bool authorized() const { return m_authorized; }

    // Asks whether a notification server answers and publishes the answer in
    // `authorized`. A failure to ask is logged and leaves the flag as it was.
    QCoro::Task<> requestAuthorization();

    // Posts the brief of a reply, unless not authorized or the reply is
    // empty; waits for an authorization request still under way first, so a
    // run that ends right after start is not silently dropped. Never throws:
    // a failure is logged.
    QCoro::Task<> post(QUuid routineId, QString routineName, QString reply);

Q_SIGNALS:
    void authorizedChanged();
    void authorizationSettled();
    // A brief was clicked: bring the application to the front.
    void activationRequested(const QString &activationToken);

private:
    void setAuthorized(bool value);

    std::unique_ptr<NotificationService> m_service;
    bool m_authorized = false;
    bool m_authorizing = false;
};

} // namespace vantorel
