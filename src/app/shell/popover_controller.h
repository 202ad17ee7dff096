#pragma once
// What the popover shows and does: the project picker and its rules, the
// connection indicator, the metric rings, the top action, the chat of the
// selected project with its turn controller, the approval banner, the chips
// and the input row. Every text and number comes
// out formatted; QML only lays out, animates and calls the void invokables.
#include "conversation/turn_controller.h"
#include "platform/clock.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <qcoro/qcorotask.h>

Q_MOC_INCLUDE("app/shell/chat_message_model.h")

namespace vantorel {

class ChatMessageModel;
class ChatStore;
class OnDeviceModel;
class PeecMCP;
class PeecOAuth;
class Settings;
class Store;
class ToolApprovalCoordinator;

class PopoverController : public QObject {
    Q_OBJECT

    // Header: the project names in the server's order (the picker is shown
    // only while there are any), the selected one's row (-1 when none
    // matches) and the label.
    Q_PROPERTY(QStringList projectNames READ projectNames NOTIFY projectsChanged)
    Q_PROPERTY(int checkedIndex READ checkedIndex NOTIFY projectsChanged)
    Q_PROPERTY(QString currentProjectName READ currentProjectName NOTIFY projectsChanged)
    Q_PROPERTY(QString selectedProjectId READ selectedProjectId NOTIFY projectsChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY connectionChanged)
    Q_PROPERTY(bool isConnecting READ isConnecting NOTIFY connectionChanged)
    // "connected" (green dot), "connecting" (yellow) or "disconnected" (red).
    Q_PROPERTY(QString connectionState READ connectionState NOTIFY connectionChanged)
    // "Connecting…", "Peec AI", or "Click to connect" (a button that calls connectPeec).
    Q_PROPERTY(QString connectionText READ connectionText NOTIFY connectionChanged)
    // The connection text is the button that starts a sign-in.
    Q_PROPERTY(bool connectOffered READ connectOffered NOTIFY connectionChanged)
    // Why the connection is closed, while it is ("Peec AI signed you out.
    // Connect again.", a failed sign-in), else "".
    Q_PROPERTY(QString connectionMessage READ connectionMessage NOTIFY connectionChanged)

    // The metric rings of the report's first brand, three or none: {label,
    // progress (0–1), centerText, deltaText ("" for none), hasDelta,
    // deltaSign ("up", "down", "zero"), tint ("cyan", "pink", "green")}.
    Q_PROPERTY(QVariantList rings READ rings NOTIFY ringsChanged)
    // No report yet, connected and loading: three placeholder rings instead.
    Q_PROPERTY(bool ringPlaceholders READ ringPlaceholders NOTIFY ringsChanged)
    // The chat is not empty: compact rings, the chat list and its "Clear" row.
    Q_PROPERTY(bool hasMessages READ hasMessages NOTIFY hasMessagesChanged)

    // The first recommended action.
    Q_PROPERTY(bool hasTopAction READ hasTopAction NOTIFY topActionChanged)
    Q_PROPERTY(QString topActionTitle READ topActionTitle NOTIFY topActionChanged)
    // "" when the action has no score.
    Q_PROPERTY(QString topActionScoreText READ topActionScoreText NOTIFY topActionChanged)

    Q_PROPERTY(vantorel::ChatMessageModel *messages READ messages CONSTANT)
    Q_PROPERTY(vantorel::ChatStore *chatStore READ chatStore CONSTANT)
    Q_PROPERTY(vantorel::TurnController *turn READ turn CONSTANT)
    Q_PROPERTY(QString prompt READ prompt WRITE setPrompt NOTIFY promptChanged)
    // Shown only inside the chat area, under the last message.
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool isGenerating READ isGenerating NOTIFY isGeneratingChanged)
    // The input field, the top action row and "Clear".
    Q_PROPERTY(bool inputEnabled READ inputEnabled NOTIFY isGeneratingChanged)
    // The send button (shown while not generating; a progress indicator otherwise).
    Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)
    // The stop button, in the progress indicator's place while an answer is on its way.
    Q_PROPERTY(bool canStop READ canStop NOTIFY isGeneratingChanged)
    Q_PROPERTY(bool chipsEnabled READ chipsEnabled NOTIFY chipsEnabledChanged)
    // Set once the input field has had focus: the placeholder's typewriter
    // then stays stopped, also in a popover built again later.
    Q_PROPERTY(bool typewriterStopped READ typewriterStopped WRITE setTypewriterStopped NOTIFY typewriterStoppedChanged)
    // [{symbol, title}] in order.
    Q_PROPERTY(QVariantList chips READ chips CONSTANT)

    Q_PROPERTY(bool hasPendingApproval READ hasPendingApproval NOTIFY pendingApprovalChanged)
    Q_PROPERTY(QString approvalMessage READ approvalMessage NOTIFY pendingApprovalChanged)
    Q_PROPERTY(QString approvalToolName READ approvalToolName NOTIFY pendingApprovalChanged)

public:
    // The collaborators outlive the controller. `store` becomes the chat's
    // context on the first show; `makeProvider` builds each turn's provider;
    // `clock` stamps the chat's records.
    PopoverController(Settings &settings, PeecOAuth &oauth, PeecMCP &mcp, ToolApprovalCoordinator &approvals,
                      OnDeviceModel &model, Store &store, const Clock &clock,
                      TurnController::ProviderFactory makeProvider, QObject *parent = nullptr);
    ~PopoverController() override;

    QStringList projectNames() const;
    int checkedIndex() const;
    QString currentProjectName() const;
    QString selectedProjectId() const;
    bool isConnected() const;
    bool isConnecting() const;
    QString connectionState() const;
    QString connectionText() const;
    bool connectOffered() const { return !isConnected() && !isConnecting(); }
    QString connectionMessage() const;

    const QVariantList &rings() const { return m_rings; }
    bool ringPlaceholders() const { return m_ringPlaceholders; }
    bool hasMessages() const { return m_hasMessages; }

    bool hasTopAction() const;
    QString topActionTitle() const;
    QString topActionScoreText() const;

    ChatMessageModel *messages() const { return m_messages; }
    ChatStore *chatStore() const { return m_chat; }
    TurnController *turn() const { return m_turn; }
    QString prompt() const;
    void setPrompt(const QString &prompt);
    QString status() const;
    bool isGenerating() const;
    bool inputEnabled() const { return !isGenerating(); }
    bool canSend() const { return m_canSend; }
    bool canStop() const { return isGenerating(); }
    bool chipsEnabled() const { return m_chipsEnabled; }
    static QVariantList chips();
    bool typewriterStopped() const { return m_typewriterStopped; }
    void setTypewriterStopped(bool stopped);

    bool hasPendingApproval() const;
    QString approvalMessage() const;
    QString approvalToolName() const;

    // The appearance work: the status line from the model's availability,
    // the chat's context and thread, then (while connected) the projects and
    // after them the selected project's report and actions. Returns when all
    // have ended. The popover counts as shown from here until hidden().
    QCoro::Task<> appear();

    // Each time the popover is shown, and when it is hidden: while shown,
    // a connection that opens loads the data at once.
    Q_INVOKABLE void shown();
    Q_INVOKABLE void hidden();
    // The picker: a different project switches the chat and refreshes its
    // data; the selected one changes nothing.
    Q_INVOKABLE void selectProject(const QString &projectID);
    Q_INVOKABLE void selectProjectAt(int index);
    Q_INVOKABLE void connectPeec();
    // Return in the field and the send button.
    Q_INVOKABLE void send();
    // The stop button: ends the running answer at once, keeping its text so
    // far; a tool approval it was waiting for is denied.
    Q_INVOKABLE void stop();
    Q_INVOKABLE void sendChip(int index);
    Q_INVOKABLE void askAboutTopAction();
    Q_INVOKABLE void clearChat();
    // "Allow" (true) and "Deny" (false) in the approval banner.
    Q_INVOKABLE void resolveApproval(bool approved);

Q_SIGNALS:
    void projectsChanged();
    void connectionChanged();
    void ringsChanged();
    void hasMessagesChanged();
    void topActionChanged();
    void promptChanged();
    void statusChanged();
    void isGeneratingChanged();
    void canSendChanged();
    void chipsEnabledChanged();
    void typewriterStoppedChanged();
    void pendingApprovalChanged();
    // A refresh started by showing the popover or by a project change has ended.
    void dataRefreshed();

private:
    void onProjectsChanged();
    void onSelectedProjectChanged();
    void onMessagesChanged();
    void updateRings();
    void updateEnabled();
    QCoro::Task<> refreshProject(QString projectID);
    // While connected: the projects, then the selected project's report and actions.
    QCoro::Task<> refreshData();

    Settings &m_settings;
    QPointer<PeecOAuth> m_oauth;
    QPointer<PeecMCP> m_mcp;
    QPointer<ToolApprovalCoordinator> m_approvals;
    QPointer<Store> m_store;
    ChatStore *m_chat = nullptr;
    TurnController *m_turn = nullptr;
    ChatMessageModel *m_messages = nullptr;

    QVariantList m_rings;
    bool m_ringPlaceholders = false;
    bool m_hasMessages = false;
    int m_fetchingProjects = 0; // appearance refreshes waiting for the project list
    bool m_visible = false;
    bool m_canSend = false;
    bool m_chipsEnabled = false;
    bool m_typewriterStopped = false;
};

} // namespace vantorel
