#pragma once
// One question from the popover (or the command line) and its streamed
// answer: validation, the on-device availability gate, recording in the
// active thread, the project preamble and the copy of the reply stream into
// the stored answer. The popover binds to prompt, status and isGenerating.
#include "conversation/chat_store.h"
#include "peec/peec_records.h"
#include "platform/ondevice/on_device_model.h"
#include "providers/llm_provider.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace vantorel {

class PeecMCP;
class Settings;

// A canned prompt shown as a chip.
struct QuickActionChip {
    QString icon;
    QString title;
    QString prompt;
};

// How a turn ended, for callers that are not bound to the state.
enum class TurnOutcome {
    ignored,  // empty prompt, or a turn already running: nothing changed
    refused,  // the on-device model is unavailable: nothing recorded
    answered, // the reply is `text`
    empty,    // the stream ended without a value
    failed,   // `text` is "Error: " + the description
    stopped,  // the user stopped it; `text` is what had arrived
};

struct TurnResult {
    TurnOutcome outcome = TurnOutcome::ignored;
    // The reply, "_(empty response)_", "Error: …" or the availability message.
    QString text;
};

// The thread's earlier exchanges, from its messages oldest first: each
// question followed by its complete answer. Failed, stopped, empty and
// unfinished answers are left out with their questions.
QList<ChatExchange> completedExchanges(const QList<ChatMessage *> &messages);

class TurnController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString prompt READ prompt WRITE setPrompt NOTIFY promptChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool isGenerating READ isGenerating NOTIFY isGeneratingChanged)
    // The popover's thread; without one, turns run but nothing is recorded.
    Q_PROPERTY(vantorel::ChatStore *chatStore READ chatStore WRITE setChatStore NOTIFY chatStoreChanged)
    // [{icon, title, prompt}] in order.
    Q_PROPERTY(QVariantList chips READ chipList CONSTANT)

public:
    static const QString kThinking;      // "Thinking…"
    static const QString kEmptyResponse; // "_(empty response)_"
    static const QString kStoppedMark;   // "_(stopped)_", after the text that had arrived

    using ProviderFactory = std::function<QCoro::Task<LLMProviderPtr>()>;

    TurnController(Settings &settings, PeecMCP &peec, OnDeviceModel &model, ProviderFactory makeProvider,
                   QObject *parent = nullptr);
    ~TurnController() override;

    const QString &prompt() const { return m_prompt; }
    void setPrompt(const QString &prompt);
    const QString &status() const { return m_status; }
    bool isGenerating() const { return m_isGenerating; }
    ChatStore *chatStore() const { return m_chatStore; }
    void setChatStore(ChatStore *store);

    static const QList<QuickActionChip> &quickActionChips();
    QVariantList chipList() const;

    // One turn with the current prompt. Never throws; see the outcome.
    QCoro::Task<TurnResult> sendPrompt();

    // The triggers: each starts sendPrompt and returns at once.
    Q_INVOKABLE void submit();
    // Places the chip's prompt in the field and sends it.
    Q_INVOKABLE void sendChip(int index);
    Q_INVOKABLE void askAboutAction(const vantorel::Action &action);
    Q_INVOKABLE void askAboutActionTitle(const QString &title);
    // The popover's appearance work for the status line: the gate message at
    // once from the cached answer, then again after a fresh probe (which
    // runs whichever provider is selected, to keep the answer fresh).
    Q_INVOKABLE void popoverShown();
    // Ends the running turn at once: its request is aborted, the text so
    // far is kept with the stopped mark, and a new turn may start.
    Q_INVOKABLE void stop();

    // The prompt the model receives: the selected project's preamble (when
    // it is in the project list) + two line feeds + text.
    QString promptWithProjectContext(const QString &text) const;
    // For turns outside the popover (the command line): the project of the
    // preamble instead of the selected one, and the earlier exchanges sent
    // with the next turn when no chat store is set. Both off by default.
    void setProjectId(const QString &projectID) { m_projectId = projectID; }
    void setEarlierExchanges(QList<ChatExchange> exchanges) { m_earlier = std::move(exchanges); }
    // The on-device model's availability as text ("" when available), from
    // the cached answer.
    QString availabilityMessage() const;
    static QString availabilityMessage(const OnDeviceAvailability &availability);
    // The gate: "" when the selected provider can answer, otherwise the
    // availability message. Only the on-device provider is gated. Probes.
    QCoro::Task<QString> checkAvailability();

Q_SIGNALS:
    void promptChanged();
    void statusChanged();
    void isGeneratingChanged();
    void chatStoreChanged();
    // Each value of the running turn's reply stream (the whole reply so far).
    void replyChanged(const QString &reply);

private:
    struct RunningTurn;
    bool usesOnDeviceModel() const;
    void setStatus(const QString &status);
    void setGenerating(bool generating);
    QCoro::Task<> refreshStatusAfterProbe();
    // Starts a turn with `text` in the field, unless one is running.
    void startWith(const QString &text);

    Settings &m_settings;
    QPointer<PeecMCP> m_peec;
    QPointer<OnDeviceModel> m_model;
    ProviderFactory m_makeProvider;
    QPointer<ChatStore> m_chatStore;
    QString m_prompt;
    QString m_status;
    bool m_isGenerating = false;
    bool m_checking = false; // probing before a turn: a second trigger is ignored
    std::shared_ptr<RunningTurn> m_running;
    QString m_projectId;
    QList<ChatExchange> m_earlier;
};

} // namespace vantorel
