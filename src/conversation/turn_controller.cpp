/*
 * Runs one chat turn at a time, from the prompt field through the provider's reply stream to the
 * stored answer and the status line. sendPrompt() claims the turn, checks availability, builds the
 * request, streams the reply and writes one final state. The checking and generating flags keep a
 * second turn out, while a shared RunningTurn record lets stop() end the turn from outside the
 * coroutine. A stopped turn is finished by stop() itself, and the coroutine then leaves without
 * touching the state. Because the controller, the store or the answer may be destroyed during a
 * suspension, they are held through guarded pointers and checked again after each wait.
 */
#include "conversation/turn_controller.h"

#include "conversation/chat_message.h"
#include "conversation/chat_store.h"
#include "peec/peec_mcp.h"
#include "platform/error.h"
#include "platform/settings/settings.h"

#include <QVariantMap>

namespace vantorel {

const QString TurnController::kThinking = QStringLiteral("Thinking\u2026");
const QString TurnController::kEmptyResponse = QStringLiteral("_(empty response)_");
const QString TurnController::kStoppedMark = QStringLiteral("_(stopped)_");

// What stop() needs of the turn that is running; shared with its coroutine,
// which may outlive the controller.
struct TurnController::RunningTurn {
    http::StopSignalPtr stop = std::make_shared<http::StopSignal>();
    QPointer<ChatStore> store;
    // Null when the turn runs without a chat store; storeAnswer() then does nothing.
    QPointer<ChatMessage> answer;
    // The latest text received, kept here so that stop() can add its mark to what the user has
    // already seen.
    QString reply;
};

namespace {

// Writes the answer through the popover's store while it exists; after the
// popover has gone, straight into the record, which the store saves itself.
void storeAnswer(const QPointer<ChatStore> &store, const QPointer<ChatMessage> &answer, const QString &text,
                 ChatMessage::State state = ChatMessage::State::Streaming)
{
    if (!answer)
        return;
    // The state first: the store's save in setContent writes both.
    answer->setState(state);
    if (store)
        store->setContent(answer, text);
    else
        answer->setContent(text);
}

} // namespace

// Pairs each user message with the assistant message right after it and keeps the pair if the
// answer is complete and not empty. For question, complete answer, question, failed answer, the
// result is one exchange. Of two questions in a row, the first has no answer next to it and is
// dropped, and the second can still be paired.
QList<ChatExchange> completedExchanges(const QList<ChatMessage *> &messages)
{
    QList<ChatExchange> exchanges;
    for (qsizetype i = 0; i + 1 < messages.size(); ++i) {
        const ChatMessage *question = messages.at(i);
        const ChatMessage *answer = messages.at(i + 1);
        if (!question || !answer || question->role() != ChatMessage::Role::User ||
            answer->role() != ChatMessage::Role::Assistant)
            continue;
        // Steps over the answer as well, even when the pair is then left out, so the next round
        // starts at the message after it.
        ++i;
        if (answer->state() == ChatMessage::State::Complete && !answer->content().isEmpty())
            exchanges.append({question->content(), answer->content()});
    }
    return exchanges;
}

TurnController::TurnController(Settings &settings, PeecMCP &peec, OnDeviceModel &model, ProviderFactory makeProvider,
                               QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_peec(&peec)
    , m_model(&model)
    , m_makeProvider(std::move(makeProvider))
{
}

// Does not stop a running turn: the coroutine holds its own share of RunningTurn and goes on
// writing to the store.
TurnController::~TurnController() = default;

// Like the other setters here, stores the value before it signals and stays silent when nothing
// changed, so a connected slot reads the new value.
void TurnController::setPrompt(const QString &prompt)
{
    if (m_prompt == prompt)
        return;
    m_prompt = prompt;
    Q_EMIT promptChanged();
}

void TurnController::setStatus(const QString &status)
{
    if (m_status == status)
        return;
    m_status = status;
    Q_EMIT statusChanged();
}

void TurnController::setGenerating(bool generating)
{
    if (m_isGenerating == generating)
        return;
    m_isGenerating = generating;
    Q_EMIT isGeneratingChanged();
}

void TurnController::setChatStore(ChatStore *store)
{
    if (m_chatStore == store)
        return;
    m_chatStore = store;
    Q_EMIT chatStoreChanged();
}

// The list is built on first use and lives until the program ends, so the reference stays valid.
// Its order is the index that sendChip() takes.
const QList<QuickActionChip> &TurnController::quickActionChips()
{
    static const QList<QuickActionChip> chips{
        {QStringLiteral("sun.max"), QStringLiteral("Morning Brief"),
         QStringLiteral("Give me a morning brief for my brand: visibility, share of voice, and sentiment for this "
                        "week vs last week. 3\u20135 bullets max.")},
        {QStringLiteral("chart.line.uptrend.xyaxis"), QStringLiteral("Top Movers"),
         QStringLiteral("What are the biggest changes this week? Top 3 movers across brands or topics, with the "
                        "direction and magnitude.")},
    };
    return chips;
}

QVariantList TurnController::chipList() const
{
    QVariantList list;
    for (const QuickActionChip &chip : quickActionChips()) {
        list.append(QVariantMap{{QStringLiteral("icon"), chip.icon},
                                {QStringLiteral("title"), chip.title},
                                {QStringLiteral("prompt"), chip.prompt}});
    }
    return list;
}

bool TurnController::usesOnDeviceModel() const
{
    return llmProviderKindFromRaw(m_settings.llmProvider()) == LLMProviderKind::apple;
}

// An empty result means the model can be used. sendPrompt() relies on this, so every reason for
// refusing must give some text, which the fixed prefix at the end ensures even if the availability
// text is empty.
QString TurnController::availabilityMessage(const OnDeviceAvailability &availability)
{
    using Reason = OnDeviceAvailability::Reason;
    switch (availability.reason) {
    case Reason::available:
        return {};
    case Reason::deviceNotEligible:
        return QStringLiteral("This Mac isn't eligible for Apple Intelligence.");
    case Reason::appleIntelligenceNotEnabled:
        return QStringLiteral("Enable Apple Intelligence in System Settings \u2192 Apple Intelligence & Siri.");
    case Reason::modelNotReady:
        return QStringLiteral("Apple Intelligence model is still downloading. Try again in a few minutes.");
    case Reason::other:
        break;
    }
    return QStringLiteral("Model unavailable: ") + availability.text;
}

// Uses the availability already known and starts no probe, so it returns at once.
QString TurnController::availabilityMessage() const
{
    return m_model ? availabilityMessage(m_model->availability()) : QString();
}

// The cloud backend passes without a probe. After the wait only locals and the static message
// function are used, so this coroutine can finish even if the controller has gone; the caller has
// to check for that.
QCoro::Task<QString> TurnController::checkAvailability()
{
    if (!usesOnDeviceModel() || !m_model)
        co_return QString();
    const QPointer<OnDeviceModel> model = m_model;
    const OnDeviceAvailability availability = co_await model->refreshAvailability();
    co_return availabilityMessage(availability);
}

// Puts the selected project's name and id in front of the question, so the model need not look
// them up. An id set on the controller wins over the one in the settings. If the id is not among
// the loaded projects, the text goes out unchanged.
QString TurnController::promptWithProjectContext(const QString &text) const
{
    const QString selected = m_projectId.isEmpty() ? m_settings.selectedProjectId() : m_projectId;
    if (!m_peec)
        return text;
    for (const Project &project : m_peec->projects()) {
        if (project.id == selected) {
            return QStringLiteral("[Selected Peec AI project: name=\"") + project.name +
                   QStringLiteral("\", project_id=\"") + project.id +
                   QStringLiteral("\". Use this project_id for any tool call unless the user asks for a different "
                                  "project.]\n\n") +
                   text;
        }
    }
    return text;
}

QCoro::Task<TurnResult> TurnController::sendPrompt()
{
    const QPointer<TurnController> self(this);
    const QString text = m_prompt.trimmed();
    if (text.isEmpty() || m_isGenerating || m_checking)
        co_return TurnResult{};

    // The probe suspends; a second trigger meanwhile must find the turn taken.
    m_checking = true;
    const QString refusal = co_await checkAvailability();
    // The controller may have been destroyed during the probe, so no member may be touched before
    // this check.
    if (!self)
        co_return TurnResult{};
    // Nothing suspends between here and setGenerating(true), so the turn remains claimed as one
    // flag takes over from the other.
    m_checking = false;
    // A refusal leaves the prompt in the field, and the user can send it again later.
    if (!refusal.isEmpty()) {
        setStatus(refusal);
        co_return TurnResult{TurnOutcome::refused, refusal};
    }

    setPrompt(QString());
    setStatus(kThinking);
    setGenerating(true);
    const QPointer<ChatStore> store = m_chatStore;
    ReplyRequest request;
    // Collected before beginTurn() adds the new question to the store. Without a store, the
    // exchanges held in m_earlier are used instead.
    if (m_settings.chatContext())
        request.earlier = store ? completedExchanges(store->messages()) : m_earlier;
    // Cleared even when they were not used, so they cannot reach a later turn.
    m_earlier.clear();
    const auto turn = std::make_shared<RunningTurn>();
    m_running = turn;
    turn->store = store;
    turn->answer = store ? store->beginTurn(text) : nullptr;
    // The store was given the plain text; only the request carries the project line, which
    // therefore does not show up in the chat or in later context.
    request.prompt = promptWithProjectContext(text);
    request.stop = turn->stop;
    const QPointer<ChatMessage> answer = turn->answer;
    // A copy: the factory is awaited, and the controller may go away meanwhile.
    const ProviderFactory makeProvider = m_makeProvider;
    LLMProviderPtr provider;

    // The turn runs to its end even if the controller goes away meanwhile:
    // the answer keeps streaming into the store. A stopped turn was ended by
    // stop(), which wrote its answer; nothing here touches it again.
    const auto stopped = [&turn] { return turn->stop->isStopped(); };
    QString reply;
    std::optional<QString> failure;
    try {
        // Making the provider may wait for the keyring, and may fail.
        if (makeProvider)
            provider = co_await makeProvider();
        // The throw just skips the streaming. The stopped check after the catch blocks returns
        // before this text could be shown.
        if (stopped())
            throw Error(QStringLiteral("The answer was stopped."));
        if (!provider)
            throw Error(QStringLiteral("No language model is configured."));
        // The provider may report status after the controller has gone or the turn was stopped,
        // hence both checks. An empty status brings back the "Thinking…" line.
        request.onStatus = [self, turn](const QString &status) {
            if (self && !turn->stop->isStopped())
                self->setStatus(status.isEmpty() ? kThinking : status);
        };
        ReplyStream stream = provider->streamReply(request);
        for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) {
            if (stopped())
                break;
            // Each item replaces the previous text instead of being appended, so the stream has to
            // yield the whole reply so far: "Vis" and then "Visibility" leaves "Visibility".
            reply = *it;
            turn->reply = reply;
            // Without the controller there is no status or signal to update, but the answer is
            // still stored below.
            if (self) {
                setStatus(QString());
                Q_EMIT replyChanged(reply);
            }
            storeAnswer(store, answer, reply);
        }
    } catch (const Error &error) {
        failure = QStringLiteral("Error: ") + error.description();
    } catch (const std::exception &error) {
        failure = QStringLiteral("Error: ") + QString::fromUtf8(error.what());
    } catch (...) {
        // Whatever it was, the turn must end and say so.
        failure = QStringLiteral("Error: the reply failed for an unknown reason.");
    }
    // Comes before any shared state is touched: after stop() a new turn may already be running,
    // and the status and generating flag would then belong to it.
    if (stopped())
        co_return TurnResult{TurnOutcome::stopped, turn->reply};
    // From here on stop() finds no turn, so it cannot put its mark on an answer that is being
    // finished.
    if (self && m_running == turn)
        m_running.reset();

    TurnResult result;
    if (failure) {
        if (self)
            setStatus(*failure);
        // An error in mid-stream replaces the partial text. The Failed state also keeps this pair
        // out of completedExchanges().
        storeAnswer(store, answer, *failure, ChatMessage::State::Failed);
        result = {TurnOutcome::failed, *failure};
    } else if (reply.isEmpty()) {
        // The status keeps "Thinking…" here.
        storeAnswer(store, answer, kEmptyResponse, ChatMessage::State::Empty);
        result = {TurnOutcome::empty, kEmptyResponse};
    } else {
        storeAnswer(store, answer, reply, ChatMessage::State::Complete);
        result = {TurnOutcome::answered, reply};
    }
    // Comes last, so whoever reacts to the end of generating finds the final answer and status in
    // place.
    if (self)
        setGenerating(false);
    co_return result;
}

// Ends the running turn at once, without waiting for the provider. A reply of "Up 3%" is stored as
// "Up 3%", a blank line and the stopped mark; with no reply yet, the mark stands alone. During the
// availability probe there is no RunningTurn, so the call does nothing.
void TurnController::stop()
{
    const std::shared_ptr<RunningTurn> turn = std::move(m_running);
    if (!turn || turn->stop->isStopped())
        return;
    // The turn's end is written before the request is aborted: the abort may
    // resume the stream, and its coroutine, inside this call.
    const QString stoppedText =
        turn->reply.isEmpty() ? kStoppedMark : turn->reply + QStringLiteral("\n\n") + kStoppedMark;
    storeAnswer(turn->store, turn->answer, stoppedText, ChatMessage::State::Stopped);
    setStatus(QString());
    setGenerating(false);
    // The local pointer keeps the signal alive through this call, since m_running has already let
    // go of it.
    turn->stop->stop();
}

// The returned task is dropped on purpose: a QCoro task starts at once and keeps running without
// its handle. The outcome reaches the interface through the status, the signals and the store.
void TurnController::submit() { sendPrompt(); }

void TurnController::startWith(const QString &text)
{
    // While a turn runs the field keeps what the user typed.
    if (m_isGenerating || m_checking)
        return;
    // sendPrompt() reads the prompt before its first suspension, so setting the field and
    // submitting act as one step.
    setPrompt(text);
    submit();
}

// An index outside the chip list, such as -1, is ignored.
void TurnController::sendChip(int index)
{
    if (index >= 0 && index < quickActionChips().size())
        startWith(quickActionChips().at(index).prompt);
}

void TurnController::askAboutAction(const Action &action) { askAboutActionTitle(action.title); }

void TurnController::askAboutActionTitle(const QString &title)
{
    startWith(QStringLiteral("Tell me more about this action: ") + title +
              QStringLiteral(". What's the rationale and how should I act on it?"));
}

// Shows what is known now, then lets a probe correct it, so the popover does not wait for the
// model. A running turn keeps its own status line.
void TurnController::popoverShown()
{
    if (!m_isGenerating && !m_checking)
        setStatus(usesOnDeviceModel() ? availabilityMessage() : QString());
    refreshStatusAfterProbe();
}

QCoro::Task<> TurnController::refreshStatusAfterProbe()
{
    if (!m_model)
        co_return;
    const QPointer<TurnController> self(this);
    const QPointer<OnDeviceModel> model = m_model;
    // Remembered to detect, after the wait, whether something else has written to the status line.
    const QString shown = m_status;
    const OnDeviceAvailability availability = co_await model->refreshAvailability();
    // Leave the line alone if a turn has started or written to it since.
    if (!self || m_isGenerating || m_checking || m_status != shown || !usesOnDeviceModel())
        co_return;
    // Reached only if the on-device backend is still selected after the wait. An empty message
    // clears an earlier notice once the model is available.
    setStatus(availabilityMessage(availability));
}

} // namespace vantorel
