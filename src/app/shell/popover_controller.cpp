/*
 * Turns the state of the Peec connection, the settings, the chat and the running turn into
 * formatted values and change signals for the popover. Collaborators' signals come in through the
 * constructor's connections; rings, send and chip states are cached and announced only when they
 * change, while most other getters read their source on demand. Showing the popover loads projects
 * first and then the selected project's report and actions. A new selection passes through the
 * settings, whose signal switches the chat thread and starts a refresh. These refreshes are
 * coroutines that can outlast the controller, so they check a QPointer before touching members
 * again.
 */
#include "app/shell/popover_controller.h"

#include "app/shell/chat_message_model.h"
#include "conversation/chat_store.h"
#include "conversation/tool_approval.h"
#include "peec/metric_format.h"
#include "peec/peec_mcp.h"
#include "peec/peec_oauth.h"
#include "platform/ondevice/on_device_model.h"
#include "platform/settings/settings.h"
#include "platform/store/store.h"
#include "providers/llm_provider.h"

#include <algorithm>
#include <cmath>

namespace vantorel {
namespace {

// The names are the strings QML compares against. A value outside the three cases leaves the
// switch and counts as "zero" too.
QString signName(DeltaSign sign)
{
    switch (sign) {
    case DeltaSign::up:
        return QStringLiteral("up");
    case DeltaSign::down:
        return QStringLiteral("down");
    case DeltaSign::zero:
        break;
    }
    return QStringLiteral("zero");
}

// A full ring is 1; values from the server outside 0–1 must not break the drawing.
double ringFraction(std::optional<double> value)
{
    // The finite check has to come before the clamp, because std::clamp hands NaN back unchanged.
    // So 1.2 draws as 1 and -0.1 as 0, while a missing value, NaN or infinity gives an empty ring.
    if (!value || !std::isfinite(*value))
        return 0;
    return std::clamp(*value, 0.0, 1.0);
}

// A missing delta becomes an empty string, because QML gets plain values rather than optionals;
// hasDelta keeps the difference between no delta and an empty text.
QVariantMap ring(const QString &label, const QString &tint, double progress, const QString &centerText,
                 const std::optional<QString> &deltaText, DeltaSign sign)
{
    return {{QStringLiteral("label"), label},
            {QStringLiteral("tint"), tint},
            {QStringLiteral("progress"), progress},
            {QStringLiteral("centerText"), centerText},
            {QStringLiteral("deltaText"), deltaText.value_or(QString())},
            {QStringLiteral("hasDelta"), deltaText.has_value()},
            {QStringLiteral("deltaSign"), signName(sign)}};
}

} // namespace

// The chat store, turn controller and message model are children of this object and are deleted
// with it. The collaborators are only referenced, all but the settings through QPointers that turn
// null if their object goes first.
PopoverController::PopoverController(Settings &settings, PeecOAuth &oauth, PeecMCP &mcp,
                                     ToolApprovalCoordinator &approvals, OnDeviceModel &model, Store &store,
                                     const Clock &clock, TurnController::ProviderFactory makeProvider, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_oauth(&oauth)
    , m_mcp(&mcp)
    , m_approvals(&approvals)
    , m_store(&store)
    , m_chat(new ChatStore(clock, this))
    , m_turn(new TurnController(settings, mcp, model, std::move(makeProvider), this))
    , m_messages(new ChatMessageModel(this))
{
    // The turn and the message model share one chat store, so what a turn writes there is what the
    // list shows.
    m_turn->setChatStore(m_chat);
    m_messages->setChatStore(m_chat);

    connect(&mcp, &PeecMCP::projectsChanged, this, &PopoverController::onProjectsChanged);
    connect(&settings, &Settings::selectedProjectIdChanged, this, &PopoverController::onSelectedProjectChanged);
    connect(&mcp, &PeecMCP::brandReportChanged, this, &PopoverController::updateRings);
    connect(&mcp, &PeecMCP::isLoadingMetricsChanged, this, &PopoverController::updateRings);
    connect(&mcp, &PeecMCP::actionsChanged, this, &PopoverController::topActionChanged);
    // Rings and chips both depend on being connected: placeholders show only while connected, and
    // chips are disabled without a connection. Both are therefore recomputed here as well as on
    // their own signals.
    connect(&oauth, &PeecOAuth::isConnectedChanged, this, [this] {
        Q_EMIT connectionChanged();
        updateRings();
        updateEnabled();
        // Signed in while shown (here, in the settings, from a terminal, or
        // the stored tokens read late): the data comes without reopening.
        if (m_visible && isConnected())
            refreshData();
    });
    connect(&oauth, &PeecOAuth::isConnectingChanged, this, &PopoverController::connectionChanged);
    connect(&oauth, &PeecOAuth::lastErrorChanged, this, &PopoverController::connectionChanged);
    connect(&approvals, &ToolApprovalCoordinator::pendingChanged, this, &PopoverController::pendingApprovalChanged);
    connect(m_chat, &ChatStore::messagesChanged, this, &PopoverController::onMessagesChanged);

    connect(m_turn, &TurnController::promptChanged, this, [this] {
        Q_EMIT promptChanged();
        updateEnabled();
    });
    connect(m_turn, &TurnController::statusChanged, this, &PopoverController::statusChanged);
    // The status names the provider in use.
    connect(&m_settings, &Settings::llmProviderChanged, this, &PopoverController::statusChanged);
    connect(m_turn, &TurnController::isGeneratingChanged, this, [this] {
        Q_EMIT isGeneratingChanged();
        updateEnabled();
    });

    // The collaborators may already hold a report or an open connection, for which no signal will
    // arrive any more, so the cached values are computed once from the present state.
    updateRings();
    updateEnabled();
}

PopoverController::~PopoverController() = default;

// --- header ---------------------------------------------------------------

QStringList PopoverController::projectNames() const
{
    QStringList names;
    if (m_mcp) {
        for (const Project &project : m_mcp->projects())
            names.append(project.name);
    }
    return names;
}

// Looks the selected id up in the current list each time, so the row stays right when the server
// reorders projects. An id that is no longer listed gives -1.
int PopoverController::checkedIndex() const
{
    if (!m_mcp)
        return -1;
    const QString selected = m_settings.selectedProjectId();
    const QList<Project> &projects = m_mcp->projects();
    for (qsizetype i = 0; i < projects.size(); ++i) {
        if (projects.at(i).id == selected)
            return int(i);
    }
    return -1;
}

QString PopoverController::selectedProjectId() const { return m_settings.selectedProjectId(); }

QString PopoverController::currentProjectName() const
{
    if (!m_mcp || m_mcp->projects().isEmpty())
        return QStringLiteral("No project");
    const int checked = checkedIndex();
    // With no match the label falls back to the first project, although checkedIndex still reports
    // -1 and no row is marked. The emptiness check above makes index 0 valid.
    return m_mcp->projects().at(checked >= 0 ? checked : 0).name;
}

bool PopoverController::isConnected() const { return m_oauth && m_oauth->isConnected(); }

bool PopoverController::isConnecting() const { return m_oauth && m_oauth->isConnecting(); }

QString PopoverController::connectionState() const
{
    if (isConnected())
        return QStringLiteral("connected");
    if (isConnecting())
        return QStringLiteral("connecting");
    return QStringLiteral("disconnected");
}

QString PopoverController::connectionText() const
{
    if (isConnecting())
        return QStringLiteral("Connecting\u2026");
    if (isConnected())
        return QStringLiteral("Peec AI");
    return QStringLiteral("Click to connect");
}

QString PopoverController::connectionMessage() const
{
    // The last error is shown only while a sign-in is offered, so an old error disappears as soon
    // as a new attempt starts.
    return connectOffered() && m_oauth ? m_oauth->lastErrorText() : QString();
}

// --- rings and top action -------------------------------------------------

void PopoverController::updateRings()
{
    QVariantList rings;
    bool placeholders = false;
    const std::optional<BrandReport> report = m_mcp ? m_mcp->brandReport() : std::nullopt;
    // Only the first brand of the report is drawn. While a newer report loads, an existing one
    // keeps its rings; placeholders are considered only when there is no brand to show.
    if (report && !report->brands.isEmpty()) {
        const BrandMetrics &brand = report->brands.constFirst();
        std::optional<double> sentimentFraction;
        // Sentiment comes on a 0–100 scale, unlike the other two metrics, which are passed on as
        // fractions: 72 fills the ring to 0.72, while the centre text is made from the unscaled
        // value.
        if (brand.sentiment)
            sentimentFraction = *brand.sentiment / 100.0;
        rings = {
            ring(QStringLiteral("Visibility"), QStringLiteral("cyan"), ringFraction(brand.visibility),
                 percentText(brand.visibility), pointsDeltaText(brand.visibilityDelta),
                 deltaSign(brand.visibilityDelta)),
            ring(QStringLiteral("Share of Voice"), QStringLiteral("pink"), ringFraction(brand.shareOfVoice),
                 percentText(brand.shareOfVoice), pointsDeltaText(brand.shareOfVoiceDelta),
                 deltaSign(brand.shareOfVoiceDelta)),
            ring(QStringLiteral("Sentiment"), QStringLiteral("green"), ringFraction(sentimentFraction),
                 sentimentText(brand.sentiment), sentimentDeltaText(brand.sentimentDelta),
                 sentimentDeltaSign(brand.sentimentDelta)),
        };
    } else {
        placeholders = isConnected() && m_mcp && m_mcp->isLoadingMetrics();
    }
    // Several signals lead here during one refresh. Comparing both values with the cached ones
    // keeps QML from rebuilding the rings when nothing visible has changed.
    if (rings == m_rings && placeholders == m_ringPlaceholders)
        return;
    m_rings = rings;
    m_ringPlaceholders = placeholders;
    Q_EMIT ringsChanged();
}

bool PopoverController::hasTopAction() const { return m_mcp && !m_mcp->actions().isEmpty(); }

QString PopoverController::topActionTitle() const
{
    return hasTopAction() ? m_mcp->actions().constFirst().title : QString();
}

QString PopoverController::topActionScoreText() const
{
    if (!hasTopAction())
        return {};
    return scoreText(m_mcp->actions().constFirst().score).value_or(QString());
}

// --- chat and turn --------------------------------------------------------

QString PopoverController::prompt() const { return m_turn->prompt(); }

void PopoverController::setPrompt(const QString &prompt) { m_turn->setPrompt(prompt); }

void PopoverController::setTypewriterStopped(bool stopped)
{
    // It never starts again while the tray runs.
    if (!stopped || m_typewriterStopped)
        return;
    m_typewriterStopped = true;
    Q_EMIT typewriterStoppedChanged();
}

// The hint is added to the returned copy only; the turn's own status stays as it is. When the
// provider setting changes, statusChanged makes QML read this again and the hint comes or goes
// with it.
QString PopoverController::status() const
{
    const QString status = m_turn->status();
    // A first-run user stops here: name the provider in use and the way to the other.
    // (Matched by its start: the availability may have moved on since the line was written.)
    if (status.startsWith(QLatin1String("Model unavailable: ")) &&
        llmProviderKindFromRaw(m_settings.llmProvider()) == LLMProviderKind::apple)
        return status + QStringLiteral("\nThe provider in use is %1. Start a local model server, or choose %2 "
                                       "in Settings \u2192 General.")
                            .arg(displayName(LLMProviderKind::apple), displayName(LLMProviderKind::anthropic));
    return status;
}

bool PopoverController::isGenerating() const { return m_turn->isGenerating(); }

QVariantList PopoverController::chips()
{
    QVariantList list;
    for (const QuickActionChip &chip : TurnController::quickActionChips())
        list.append(QVariantMap{{QStringLiteral("symbol"), chip.icon}, {QStringLiteral("title"), chip.title}});
    return list;
}

void PopoverController::updateEnabled()
{
    // A prompt of only spaces cannot be sent. Sending needs no Peec connection, whereas the chips
    // below do. Going from "h" to "hi" leaves canSend true and emits nothing.
    const bool canSend = !isGenerating() && !prompt().trimmed().isEmpty();
    if (canSend != m_canSend) {
        m_canSend = canSend;
        Q_EMIT canSendChanged();
    }
    const bool chipsEnabled = !isGenerating() && isConnected();
    if (chipsEnabled != m_chipsEnabled) {
        m_chipsEnabled = chipsEnabled;
        Q_EMIT chipsEnabledChanged();
    }
}

void PopoverController::onMessagesChanged()
{
    // The store reports every message change, but QML switches its layout only when the chat goes
    // from empty to not empty or back, so only that flip is passed on.
    const bool hasMessages = !m_chat->messages().isEmpty();
    if (hasMessages == m_hasMessages)
        return;
    m_hasMessages = hasMessages;
    Q_EMIT hasMessagesChanged();
}

bool PopoverController::hasPendingApproval() const { return m_approvals && m_approvals->hasPending(); }

QString PopoverController::approvalMessage() const
{
    // The check guards the dereference: pending() may be read only while an approval is waiting.
    return hasPendingApproval() ? m_approvals->pending()->message : QString();
}

QString PopoverController::approvalToolName() const
{
    return hasPendingApproval() ? m_approvals->pending()->toolName : QString();
}

// --- the work -------------------------------------------------------------

QCoro::Task<> PopoverController::appear()
{
    const QPointer<PopoverController> self(this);
    // Set before any waiting, so a connection that opens during the refresh below already counts
    // as opening while shown.
    m_visible = true;
    m_turn->popoverShown();
    if (!m_chat->context() && m_store)
        m_chat->setContext(m_store);
    const QString selected = m_settings.selectedProjectId();
    // On a first run nothing is selected yet. The thread is then switched later, when the arriving
    // projects select the first one and onSelectedProjectChanged runs.
    if (!selected.isEmpty())
        m_chat->switchThread(selected);
    co_await refreshData();
}

QCoro::Task<> PopoverController::refreshData()
{
    const QPointer<PopoverController> self(this);
    if (isConnected() && m_mcp) {
        const QPointer<PeecMCP> mcp = m_mcp;
        // A counter rather than a flag, since showing the popover and a connection opening can
        // each start a refresh and the two may overlap. While it is above zero,
        // onSelectedProjectChanged leaves the loading to this method, so the first selection is
        // not fetched twice.
        ++m_fetchingProjects;
        co_await mcp->refreshProjects();
        if (!self)
            co_return;
        // Lowered before the project's own data is awaited, so a project picked during that wait
        // starts its own refresh.
        --m_fetchingProjects;
        // The projects may have brought the first selection with them.
        const QString now = m_settings.selectedProjectId();
        // The connection is checked again because it may have closed while the projects were being
        // fetched.
        if (!now.isEmpty() && isConnected())
            co_await refreshProject(now);
        if (!self)
            co_return;
    }
    // Emitted without a connection too, so whoever waits for the end of a refresh gets it even
    // when nothing was loaded.
    Q_EMIT dataRefreshed();
}

QCoro::Task<> PopoverController::refreshProject(QString projectID)
{
    // Works through a local pointer and touches no member after the first await, so the controller
    // may go away meanwhile; callers check for that themselves.
    const QPointer<PeecMCP> mcp = m_mcp;
    if (!mcp)
        co_return;
    // Both start before either is awaited, so they run side by side.
    QCoro::Task<> report = mcp->refreshBrandReport(projectID);
    QCoro::Task<> actions = mcp->refreshActions(projectID);
    co_await std::move(report);
    co_await std::move(actions);
}

// The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
// handle.
void PopoverController::shown() { appear(); }

void PopoverController::hidden() { m_visible = false; }

void PopoverController::onProjectsChanged()
{
    // The first project is selected the first time projects arrive with none selected.
    if (m_mcp && m_settings.selectedProjectId().isEmpty() && !m_mcp->projects().isEmpty())
        m_settings.setSelectedProjectId(m_mcp->projects().constFirst().id);
    Q_EMIT projectsChanged();
}

void PopoverController::onSelectedProjectChanged()
{
    // The checked row, label and selected id all notify through projectsChanged, so it is emitted
    // even when the selection was cleared.
    Q_EMIT projectsChanged();
    const QString projectID = m_settings.selectedProjectId();
    if (projectID.isEmpty())
        return;
    m_chat->switchThread(projectID);
    // Showing the popover refreshes whatever is selected once its projects are in.
    if (m_fetchingProjects > 0)
        return;
    // The pointer and id are parameters, not captures, because parameters are copied into the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement.
    [](QPointer<PopoverController> self, QString projectID) -> QCoro::Task<> {
        co_await self->refreshProject(projectID);
        if (self)
            Q_EMIT self->dataRefreshed();
    }(this, projectID);
}

void PopoverController::selectProject(const QString &projectID)
{
    // Settings only notify a real change, so choosing the selected project does nothing.
    if (!projectID.isEmpty())
        m_settings.setSelectedProjectId(projectID);
}

void PopoverController::selectProjectAt(int index)
{
    // QML may pass -1 for no row, or a row from a list that has since shrunk; both are ignored.
    if (m_mcp && index >= 0 && index < m_mcp->projects().size())
        selectProject(m_mcp->projects().at(index).id);
}

void PopoverController::connectPeec()
{
    // The outcome is not returned here; it arrives through the connecting, connected and error
    // signals wired in the constructor.
    if (m_oauth)
        m_oauth->connect();
}

void PopoverController::send() { m_turn->submit(); }

void PopoverController::stop()
{
    if (!isGenerating())
        return;
    // The turn is stopped first; an approval still pending after that is denied, so its banner
    // does not outlast the answer that asked for it.
    m_turn->stop();
    if (m_approvals && m_approvals->hasPending())
        m_approvals->resolve(false);
}

void PopoverController::sendChip(int index)
{
    // Checked here as well as in QML, so a click that arrives just after a turn began or the
    // connection closed does nothing.
    if (m_chipsEnabled)
        m_turn->sendChip(index);
}

void PopoverController::askAboutTopAction()
{
    if (hasTopAction() && !isGenerating())
        m_turn->askAboutAction(m_mcp->actions().constFirst());
}

void PopoverController::clearChat()
{
    // Refused during a turn, so the thread is not emptied under an answer still being written.
    if (!isGenerating())
        m_chat->clearThread();
}

void PopoverController::resolveApproval(bool approved)
{
    if (m_approvals)
        m_approvals->resolve(approved);
}

} // namespace vantorel
