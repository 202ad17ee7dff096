#pragma once
// The "Peec AI" pane: the connection row (connect, cancel a sign-in that
// waits for the browser, disconnect), the tools with their policies, the
// projects, and what each section says in each state.
#include "app/shell/settings/project_list_model.h"
#include "app/shell/settings/tool_policy_list_model.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <qcoro/qcorotask.h>

namespace vantorel {

class PeecMCP;
class PeecOAuth;
class ToolPolicyStore;

class PeecSettingsController : public QObject {
    Q_OBJECT
    // Connection row.
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY stateChanged)
    Q_PROPERTY(bool isConnecting READ isConnecting NOTIFY stateChanged)
    // "Connected" or "Not connected".
    Q_PROPERTY(QString connectionText READ connectionText NOTIFY stateChanged)
    // "Connect to Peec AI", or "Connecting…" while a sign-in runs (the button is then disabled).
    Q_PROPERTY(QString connectButtonText READ connectButtonText NOTIFY stateChanged)
    // The sign-in's last failure (red, selectable), "" when none.
    Q_PROPERTY(QString authError READ authError NOTIFY stateChanged)
    Q_PROPERTY(bool hasAuthError READ hasAuthError NOTIFY stateChanged)
    // Tools header: a spinner while loading, else the button.
    Q_PROPERTY(bool toolsLoading READ toolsLoading NOTIFY stateChanged)
    // "Load" or "Refresh".
    Q_PROPERTY(QString toolsButtonText READ toolsButtonText NOTIFY stateChanged)
    Q_PROPERTY(bool toolsButtonEnabled READ isConnected NOTIFY stateChanged)
    // Below the header: the service's last error, or a hint, or "" when the groups (or nothing) show.
    Q_PROPERTY(QString toolsMessage READ toolsMessage NOTIFY stateChanged)
    // The message is the error (red) rather than a hint (secondary colour).
    Q_PROPERTY(bool toolsMessageIsError READ toolsMessageIsError NOTIFY stateChanged)
    Q_PROPERTY(bool showReadOnlyTools READ showReadOnlyTools NOTIFY stateChanged)
    Q_PROPERTY(bool showWriteTools READ showWriteTools NOTIFY stateChanged)
    Q_PROPERTY(vantorel::ToolPolicyListModel *readOnlyTools READ readOnlyTools CONSTANT)
    Q_PROPERTY(vantorel::ToolPolicyListModel *writeTools READ writeTools CONSTANT)
    // Projects header: "Load" or "Refresh"; no spinner.
    Q_PROPERTY(QString projectsButtonText READ projectsButtonText NOTIFY stateChanged)
    Q_PROPERTY(bool projectsButtonEnabled READ projectsButtonEnabled NOTIFY stateChanged)
    // A hint, or "" when the group shows.
    Q_PROPERTY(QString projectsMessage READ projectsMessage NOTIFY stateChanged)
    Q_PROPERTY(bool showProjects READ showProjects NOTIFY stateChanged)
    Q_PROPERTY(vantorel::ProjectListModel *projects READ projects CONSTANT)
    // [{value, title, symbol}] in picker order.
    Q_PROPERTY(QVariantList policyOptions READ policyOptions CONSTANT)
    Q_PROPERTY(QString caption READ caption CONSTANT)

public:
    PeecSettingsController(PeecOAuth &auth, PeecMCP &mcp, ToolPolicyStore &policies, QObject *parent = nullptr);
    ~PeecSettingsController() override;

    bool isConnected() const;
    bool isConnecting() const;
    QString connectionText() const;
    QString connectButtonText() const;
    QString authError() const;
    bool hasAuthError() const;
    bool toolsLoading() const;
    QString toolsButtonText() const;
    QString toolsMessage() const;
    bool toolsMessageIsError() const;
    bool showReadOnlyTools() const;
    bool showWriteTools() const;
    ToolPolicyListModel *readOnlyTools() const { return m_readOnly; }
    ToolPolicyListModel *writeTools() const { return m_writes; }
    QString projectsButtonText() const;
    bool projectsButtonEnabled() const;
    QString projectsMessage() const;
    bool showProjects() const;
    ProjectListModel *projects() const { return m_projects; }
    QVariantList policyOptions() const;
    QString caption() const;

    // Starts a sign-in.
    Q_INVOKABLE void connectPeec();
    // Ends a sign-in that waits for the browser ("Sign-in cancelled.").
    Q_INVOKABLE void cancelSignIn();
    // Deletes the tokens, clears their expiry, marks the connection closed
    // and empties the data service. Sends nothing.
    Q_INVOKABLE void disconnectPeec();
    Q_INVOKABLE void loadTools();
    Q_INVOKABLE void loadProjects();
    // Each time the pane is shown: when connected, loads the tools if there
    // are none, then the projects if there are none, one after the other.
    Q_INVOKABLE void loadOnAppear();
    // The pane went out of view; until it appears again a new connection loads nothing here.
    Q_INVOKABLE void hidden();
    // A tool's picker: "allow", "ask" or "block" for the tool of that name,
    // written through its group's model. False for an unknown tool or policy.
    Q_INVOKABLE bool setToolPolicy(const QString &tool, const QString &policy);
    // The same, awaitable.
    QCoro::Task<> loadMissing();

Q_SIGNALS:
    void stateChanged();

private:
    QPointer<PeecOAuth> m_auth;
    QPointer<PeecMCP> m_mcp;
    ToolPolicyListModel *m_readOnly;
    ToolPolicyListModel *m_writes;
    ProjectListModel *m_projects;
    bool m_shown = false;
};

} // namespace vantorel
