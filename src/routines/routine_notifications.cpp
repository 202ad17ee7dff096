/*
 * Turns a routine's reply into a desktop notification and sends it. requestAuthorization() asks
 * the service whether it is available, stores the answer and emits authorizationSettled; a post()
 * begun meanwhile waits for that signal, then sends only if authorized. briefNotification() puts
 * the message together, with notificationBody() cleaning and cutting the reply. A click comes back
 * through the service's actionInvoked signal and leaves as activationRequested.
 */
#include "routines/routine_notifications.h"

#include "platform/app_id.h"
#include "platform/log/log.h"
#include "platform/text/terminal_text.h"

#include <QPointer>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <qcoro/qcorosignal.h>

namespace vantorel {
namespace {

// Offsets of the grapheme cluster boundaries of a text, 0 and size() included.
QList<qsizetype> graphemeBoundaries(const QString &text)
{
    // A text of n characters gives n + 1 offsets: "ab" gives 0, 1, 2 and an empty text just 0.
    // notificationBody() relies on this to count and to cut.
    QList<qsizetype> boundaries{0};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    while (finder.toNextBoundary() != -1)
        boundaries.append(finder.position());
    if (boundaries.last() != text.size())
        boundaries.append(text.size());
    return boundaries;
}

bool isControlOrFormat(char32_t codePoint)
{
    // The format category includes the zero-width joiner and the marks that set text direction,
    // not only invisible padding.
    const QChar::Category category = QChar::category(codePoint);
    return category == QChar::Other_Control || category == QChar::Other_Format;
}

bool isTrimmed(char32_t codePoint)
{
    return codePoint == U'\t' || QChar::category(codePoint) == QChar::Separator_Space;
}

} // namespace

QString notificationBody(const QString &text)
{
    static const QRegularExpression whitespace(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    // The scheme needs at least two characters, and the match runs to the next white space, so a
    // bracket or full stop touching the address is replaced with it.
    static const QRegularExpression link(QStringLiteral("[a-zA-Z][a-zA-Z0-9+.-]{1,}://[^\\s]+"),
                                         QRegularExpression::UseUnicodePropertiesOption);
    QString body = text;
    // This has to come before control characters are dropped: a line break is one of them, and
    // "a\nb" would otherwise become "ab" instead of "a b".
    body.replace(whitespace, QStringLiteral(" "));
    body.replace(link, QStringLiteral("[link]"));

    QList<char32_t> kept;
    // Whole code points are tested, because one outside the basic plane takes two QChars whose own
    // category says nothing about the character.
    for (const char32_t codePoint : body.toUcs4()) {
        if (!isControlOrFormat(codePoint))
            kept.append(codePoint);
    }
    // Trimming follows the filter because a dropped character can uncover a space: a zero-width
    // space followed by " hi" leaves " hi", then "hi". If only spaces remain, first meets last and
    // the body is empty.
    qsizetype first = 0;
    qsizetype last = kept.size();
    while (first < last && isTrimmed(kept.at(first)))
        ++first;
    while (last > first && isTrimmed(kept.at(last - 1)))
        --last;
    body = QString::fromUcs4(kept.constData() + first, last - first);

    const QList<qsizetype> boundaries = graphemeBoundaries(body);
    const qsizetype characters = boundaries.size() - 1;
    // 220 characters stay whole; 221 become 217 plus the ellipsis. The offset at index 217 is the
    // end of the 217th character, so the cut never splits a surrogate pair or a combined accent.
    if (characters > kNotificationBodyLimit)
        body = body.left(boundaries.at(kNotificationBodyKept)) + QStringLiteral("\u2026");
    return body;
}

QString briefTitle(const QString &routineName)
{
    return QStringLiteral("Brief \u00b7 ") + withoutBidiControls(routineName);
}

DesktopNotification briefNotification(const QUuid &routineId, const QString &routineName, const QString &reply,
                                      const QString &identifier)
{
    DesktopNotification notification;
    notification.appName = QString::fromLatin1(kAppName);
    notification.appIcon = QString::fromLatin1(kAppId);
    notification.summary = briefTitle(routineName);
    notification.body = notificationBody(reply);
    // The list alternates key and label. "default" is the key reported when the notification
    // itself is clicked, and it must match the one tested in the RoutineNotifier constructor.
    notification.actions = {QStringLiteral("default"), QStringLiteral("Open")};
    notification.hints = {
        {QStringLiteral("desktop-entry"), QString::fromLatin1(kAppId)},
        {QStringLiteral("sound-name"), QString::fromLatin1(kBriefSoundName)},
        {QString::fromLatin1(kRoutineIdHint), routineId.toString(QUuid::WithoutBraces).toUpper()},
        {QString::fromLatin1(kBriefIdentifierHint), identifier},
    };
    return notification;
}

RoutineNotifier::RoutineNotifier(std::unique_ptr<NotificationService> service, QObject *parent)
    : QObject(parent)
    , m_service(std::move(service))
{
    connect(m_service.get(), &NotificationService::actionInvoked, this,
            [this](quint32, const QString &actionKey, const QString &activationToken) {
                if (actionKey == QLatin1String("default"))
                    Q_EMIT activationRequested(activationToken);
            });
}

RoutineNotifier::~RoutineNotifier() = default;

QCoro::Task<> RoutineNotifier::requestAuthorization()
{
    QPointer<RoutineNotifier> self(this);
    NotificationService *service = m_service.get();
    // Set before the first wait, so that a post() started while the question is open knows to
    // wait.
    m_authorizing = true;
    try {
        const bool available = co_await service->isAvailable();
        // The notifier may have been destroyed during the wait, so members are touched only while
        // self is set.
        if (self)
            setAuthorized(available);
    } catch (const Error &error) {
        // No notification server (none runs, or it cannot start) means no briefs, not a failure.
        logInfo(LogCategory::Scheduler, QStringLiteral("notif auth failed — %{private}s"), {error.description()});
    }
    if (!self)
        co_return;
    // Cleared before the signal, so a post() started by a listener does not wait for a signal
    // already sent. A caught failure also gets here; otherwise waiting posts would never resume.
    m_authorizing = false;
    Q_EMIT authorizationSettled();
}

QCoro::Task<> RoutineNotifier::post(QUuid routineId, QString routineName, QString reply)
{
    QPointer<RoutineNotifier> self(this);
    if (m_authorizing && !reply.isEmpty()) {
        co_await qCoro(this, &RoutineNotifier::authorizationSettled);
        if (!self)
            co_return;
    }
    // Read only after the wait, so the flag holds the settled answer.
    if (!m_authorized || reply.isEmpty())
        co_return;
    const QString identifier = routineId.toString(QUuid::WithoutBraces).toUpper() + QLatin1Char('-') +
                               QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    try {
        // Nothing after this wait touches a member, so self is not checked again.
        co_await m_service->post(briefNotification(routineId, routineName, reply, identifier));
    } catch (const Error &error) {
        logError(LogCategory::Scheduler, QStringLiteral("notification post failed — %{private}s"),
                 {error.description()});
    }
}

void RoutineNotifier::setAuthorized(bool value)
{
    if (m_authorized == value)
        return;
    m_authorized = value;
    Q_EMIT authorizedChanged();
}

} // namespace vantorel
