/*
 * Builds the application's parts on demand and wires them together. Each accessor makes its part
 * on the first call, keeps it in a unique_ptr and returns a reference; asking for one part pulls
 * in those its constructor needs, so mcp() also builds oauth(), settings() and keychain().
 * Closures and signal handlers keep references to other parts, so the members' declaration order
 * matters, and the context must outlive whatever it hands out. Nothing here locks, so first calls
 * must not race between threads.
 */
#include "model/app_context.h"

#include "conversation/data_tools.h"
#include "conversation/provider_factory.h"
#include "conversation/tool_approval.h"
#include "conversation/tool_policy.h"
#include "conversation/turn_controller.h"
#include "model/app_schema.h"
#include "peec/peec_endpoint.h"
#include "peec/peec_mcp.h"
#include "peec/peec_oauth.h"
#include "platform/keychain/keychain.h"
#include "platform/notifications/notifications.h"
#include "platform/ondevice/on_device_model.h"
#include "platform/settings/settings.h"
#include "platform/store/store.h"
#include "providers/anthropic_provider.h"
#include "routines/routine.h"
#include "routines/routine_provider_factory.h"
#include "routines/routine_scheduler.h"

namespace vantorel {

// After the move `options` is empty, so the clock and the defaults below read m_options, which has
// to stay declared before m_clock.
AppContext::AppContext(AppContextOptions options)
    : m_options(std::move(options))
    , m_clock(m_options.now)
{
    if (m_options.peecEndpoint.isEmpty())
        m_options.peecEndpoint = peecMcpEndpoint();
    if (m_options.anthropicEndpoint.isEmpty())
        m_options.anthropicEndpoint = anthropicMessagesEndpoint();
    if (m_options.settingsPath.isEmpty())
        m_options.settingsPath = Settings::defaultFilePath();
    if (m_options.storePath.isEmpty())
        m_options.storePath = Store::defaultPath();
}

// Defined here because the header only forward-declares most parts, and unique_ptr needs a
// complete type to delete one.
AppContext::~AppContext() = default;

Settings &AppContext::settings()
{
    if (!m_settings)
        m_settings = std::make_unique<Settings>(m_options.settingsPath);
    return *m_settings;
}

Keychain &AppContext::keychain()
{
    // The supplied backend is moved out, leaving that option null; this works because the branch
    // runs for the first build alone.
    if (!m_keychain)
        m_keychain =
            std::make_unique<Keychain>(m_options.keychain ? std::move(m_options.keychain) : defaultKeychainBackend());
    return *m_keychain;
}

PeecOAuth &AppContext::oauth()
{
    if (!m_oauth) {
        // A supplied browser is paired with its own canceller, even an empty one, and never with
        // the default sign-in's.
        const BrowserSignIn signIn =
            m_options.browser ? BrowserSignIn{m_options.browser, m_options.browserCancel} : defaultBrowserSignIn();
        m_oauth = std::make_unique<PeecOAuth>(settings(), keychain(), m_clock, m_options.peecEndpoint,
                                              signIn.authenticate, m_options.streamLimits);
        m_oauth->setBrowserCanceller(signIn.cancel);
        if (m_options.connectionClosed) {
            QObject::connect(m_oauth.get(), &PeecOAuth::isConnectedChanged, m_oauth.get(), [this] {
                if (!m_oauth->isConnected())
                    m_options.connectionClosed();
            });
        }
    }
    return *m_oauth;
}

PeecMCP &AppContext::mcp()
{
    if (!m_mcp) {
        PeecOAuth &auth = oauth();
        // The closure asks oauth() for a token at each call instead of holding a copy, so a
        // renewed token is picked up. It returns the task without being a coroutine itself, so no
        // suspended frame depends on its capture.
        m_mcp = std::make_unique<PeecMCP>([&auth]() -> QCoro::Task<QString> { return auth.validAccessToken(); },
                                          m_options.peecEndpoint, m_clock.function(), m_options.streamLimits);
        PeecMCP *mcp = m_mcp.get();
        // A refused token ends the session; no data is shown while not connected.
        QObject::connect(mcp, &PeecMCP::tokenRefused, &auth,
                         [&auth](const QString &token) { auth.sessionRefused(token); });
        QObject::connect(&auth, &PeecOAuth::isConnectedChanged, mcp, [&auth, mcp] {
            if (!auth.isConnected())
                mcp->reset();
        });
    }
    return *m_mcp;
}

OnDeviceModel &AppContext::onDeviceModel()
{
    if (!m_onDeviceModel) {
        m_onDeviceModel = std::make_unique<OnDeviceModel>(settings());
        m_onDeviceModel->refreshAvailability();
    }
    return *m_onDeviceModel;
}

ToolPolicyStore &AppContext::policies()
{
    if (!m_policies)
        m_policies = std::make_unique<ToolPolicyStore>(settings(), &mcp());
    return *m_policies;
}

ToolApprovalCoordinator &AppContext::approvals()
{
    if (!m_approvals)
        m_approvals = std::make_unique<ToolApprovalCoordinator>();
    return *m_approvals;
}

const ProviderFactory &AppContext::providers()
{
    if (!m_providers) {
        // The tools closure runs when the factory asks for tools, so providers() does not itself
        // build the MCP client, the policies or the approvals.
        m_providers = std::make_unique<ProviderFactory>(
            settings(), keychain(), m_clock, m_options.anthropicEndpoint, m_options.peecEndpoint,
            [this] {
                return makePeecDataTools({&mcp(), &policies(), &approvals()});
            },
            m_options.streamLimits);
    }
    return *m_providers;
}

std::unique_ptr<TurnController> AppContext::makeTurnController()
{
    // The closure holds a reference to the cached factory, so the controller, which the caller
    // owns, must be destroyed before this context.
    const ProviderFactory &factory = providers();
    return std::make_unique<TurnController>(settings(), mcp(), onDeviceModel(),
                                            [&factory] { return factory.makeProvider(); });
}

Store &AppContext::store()
{
    // If opening throws, m_store stays null and the next call tries again.
    if (!m_store)
        m_store = openModelStore(m_options.storePath, m_options.storeLockWait);
    return *m_store;
}

RoutineScheduler &AppContext::scheduler()
{
    if (!m_scheduler) {
        PeecMCP &peec = mcp();
        auto notifications =
            m_options.notifications ? m_options.notifications() : loadNotificationModule(QStringList());
        m_scheduler = std::make_unique<RoutineScheduler>(
            std::move(notifications),
            [&peec](QString name, QJsonObject arguments) {
                return peec.callTool(std::move(name), std::move(arguments));
            },
            m_clock.function());
        m_scheduler->setContainer(&store());
        const ProviderFactory &factory = providers();
        // The scheduler keeps references to the factory and to the MCP client; m_scheduler is
        // declared last, so it is destroyed before both.
        m_scheduler->setProviderFactory([&factory](const Routine &routine, const QString &extraInstructions) {
            return makeRoutineProvider(factory, &routine, extraInstructions);
        });
    }
    return *m_scheduler;
}

} // namespace vantorel
