#include "app/shell/settings/peec_settings_controller.h"

#include "app/shell/settings/project_list_model.h"
#include "app/shell/settings/tool_policy_list_model.h"
#include "conversation/tool_policy.h"
#include "peec/peec_connection.h"
#include "peec/peec_mcp.h"
#include "peec/peec_oauth.h"

#include <QVariantMap>

namespace vantorel {
namespace {

const QString kConnectFirst = QStringLiteral("Connect to Peec AI first.");

// Free, with by-value parameters: the pane may close while it runs.
QCoro::Task<> loadMissingLists(QPointer<PeecMCP> mcp)
{
    if (mcp && mcp->tools().isEmpty())
        co_await mcp->refreshTools();
    if (mcp && mcp->projects().isEmpty())
        co_await mcp->refreshProjects();
}

} // namespace

PeecSettingsController::PeecSettingsController(PeecOAuth &auth, PeecMCP &mcp, ToolPolicyStore &policies,
                                               QObject *parent)
    : QObject(parent)
    , m_auth(&auth)
    , m_mcp(&mcp)
    , m_readOnly(new ToolPolicyListModel(mcp, policies, ToolPolicyListModel::Group::readOnly, this))
    , m_writes(new ToolPolicyListModel(mcp, policies, ToolPolicyListModel::Group::writes, this))
    , m_projects(new ProjectListModel(mcp, this))
{
    for (auto signal : {&PeecOAuth::isConnectedChanged, &PeecOAuth::isConnectingChanged, &PeecOAuth::lastErrorChanged})
        connect(&auth, signal, this, &PeecSettingsController::stateChanged);
    for (auto signal :
         {&PeecMCP::toolsChanged, &PeecMCP::projectsChanged, &PeecMCP::isLoadingChanged, &PeecMCP::lastErrorChanged})
        connect(&mcp, signal, this, &PeecSettingsController::stateChanged);
    // Signed in while the pane is shown: its lists load without reopening it.
    connect(&auth, &PeecOAuth::isConnectedChanged, this, [this] {
        if (m_shown && isConnected())
            loadMissingLists(m_mcp);
    });
}

bool PeecSettingsController::setToolPolicy(const QString &tool, const QString &policy)
{
    for (ToolPolicyListModel *group : {m_readOnly, m_writes}) {
        for (int row = 0; row < group->rowCount(); ++row) {
            if (group->data(group->index(row), ToolPolicyListModel::NameRole).toString() == tool)
                return group->setPolicy(row, policy);
        }
    }
    return false;
}

PeecSettingsController::~PeecSettingsController() = default;

bool PeecSettingsController::isConnected() const { return m_auth && m_auth->isConnected(); }
bool PeecSettingsController::isConnecting() const { return m_auth && m_auth->isConnecting(); }

QString PeecSettingsController::connectionText() const
{
    return isConnected() ? QStringLiteral("Connected") : QStringLiteral("Not connected");
}

QString PeecSettingsController::connectButtonText() const
{
    return isConnecting() ? QStringLiteral("Connecting\u2026") : QStringLiteral("Connect to Peec AI");
}

QString PeecSettingsController::authError() const { return m_auth ? m_auth->lastErrorText() : QString(); }
bool PeecSettingsController::hasAuthError() const { return m_auth && m_auth->hasLastError(); }

bool PeecSettingsController::toolsLoading() const { return m_mcp && m_mcp->isLoading(); }

QString PeecSettingsController::toolsButtonText() const
{
    return m_mcp && !m_mcp->tools().isEmpty() ? QStringLiteral("Refresh") : QStringLiteral("Load");
}

QString PeecSettingsController::toolsMessage() const
{
    if (!m_mcp)
        return QString();
    // Also a failed project refresh shows here, in place of the tool lists.
    if (m_mcp->lastError())
        return *m_mcp->lastError();
    if (m_mcp->tools().isEmpty() && !m_mcp->isLoading())
        return isConnected() ? QStringLiteral("Click Load to fetch tools.") : kConnectFirst;
    return QString();
}

bool PeecSettingsController::toolsMessageIsError() const { return m_mcp && m_mcp->lastError().has_value(); }

bool PeecSettingsController::showReadOnlyTools() const { return !toolsMessageIsError() && m_readOnly->count() > 0; }
bool PeecSettingsController::showWriteTools() const { return !toolsMessageIsError() && m_writes->count() > 0; }

QString PeecSettingsController::projectsButtonText() const
{
    return m_mcp && !m_mcp->projects().isEmpty() ? QStringLiteral("Refresh") : QStringLiteral("Load");
}

bool PeecSettingsController::projectsButtonEnabled() const { return isConnected() && !toolsLoading(); }

QString PeecSettingsController::projectsMessage() const
{
    if (showProjects())
        return QString();
    return isConnected() ? QStringLiteral("Click Load to fetch projects.") : kConnectFirst;
}

bool PeecSettingsController::showProjects() const { return m_mcp && !m_mcp->projects().isEmpty(); }

QVariantList PeecSettingsController::policyOptions() const
{
    QVariantList options;
    for (const ToolPolicy policy : allToolPolicies())
        options.append(QVariantMap{{QStringLiteral("value"), rawValue(policy)},
                                   {QStringLiteral("title"), label(policy)},
                                   {QStringLiteral("symbol"), symbolName(policy)}});
    return options;
}

QString PeecSettingsController::caption() const
{
    return QStringLiteral("Vantorel connects to Peec AI over MCP using OAuth 2.0. Reports and chat context stay in "
                          "your Peec AI account; only your questions are sent to Peec AI's MCP endpoint.");
}

void PeecSettingsController::connectPeec()
{
    if (m_auth)
        m_auth->connect();
}

void PeecSettingsController::cancelSignIn()
{
    if (m_auth)
        m_auth->cancelSignIn();
}

void PeecSettingsController::disconnectPeec()
{
    if (m_auth && m_mcp)
        vantorel::disconnectPeec(*m_auth, *m_mcp); // runs on by itself
}

void PeecSettingsController::loadTools()
{
    if (m_mcp && isConnected())
        m_mcp->refreshTools();
}

void PeecSettingsController::loadProjects()
{
    if (m_mcp && projectsButtonEnabled())
        m_mcp->refreshProjects();
}

void PeecSettingsController::hidden() { m_shown = false; }

void PeecSettingsController::loadOnAppear()
{
    m_shown = true;
    if (isConnected())
        loadMissingLists(m_mcp);
}

QCoro::Task<> PeecSettingsController::loadMissing()
{
    if (isConnected())
        co_await loadMissingLists(m_mcp);
}

} // namespace vantorel
