/*
 * Joins the routine list with sign-in, the project service and the scheduler to drive the routines
 * pane, and holds the editor behind its sheet. beginAdd and beginEdit put a new editor in place,
 * and save and cancel take it out, all through setEditor, so one editor at most is current. A
 * sign-in loads projects only between shown and hidden.
 */
#include "app/shell/settings/routines_settings_controller.h"

#include "app/shell/settings/routine_list_model.h"
#include "peec/peec_mcp.h"
#include "peec/peec_oauth.h"
#include "platform/store/store.h"
#include "routines/routine.h"
#include "routines/routine_editor.h"
#include "routines/routine_scheduler.h"

namespace vantorel {

RoutinesSettingsController::RoutinesSettingsController(Store &store, PeecOAuth &auth, PeecMCP &mcp,
                                                       RoutineScheduler &scheduler, const Clock &clock, QObject *parent)
    : QObject(parent)
    , m_store(&store)
    , m_auth(&auth)
    , m_mcp(&mcp)
    , m_scheduler(&scheduler)
    , m_clock(clock)
    , m_routines(new RoutineListModel(store, mcp, scheduler, clock, this))
{
    // Needs m_routines to exist already; it gives the first countChanged a real value to compare
    // with.
    m_wasEmpty = isEmpty();
    // Only crossing zero is passed on: going from 1 routine to 0 emits, going from 2 to 3 does
    // not.
    connect(m_routines, &RoutineListModel::countChanged, this, [this] {
        if (isEmpty() != m_wasEmpty) {
            m_wasEmpty = isEmpty();
            Q_EMIT isEmptyChanged();
        }
    });
    // addHelp shares this notify signal, so the help text follows the project list too.
    connect(&mcp, &PeecMCP::projectsChanged, this, &RoutinesSettingsController::canAddChanged);
    connect(&auth, &PeecOAuth::isConnectedChanged, this, [this] {
        if (m_shown)
            loadProjectsIfMissing();
    });
    connect(&scheduler, &RoutineScheduler::notificationsAuthorizedChanged, this,
            &RoutinesSettingsController::showNotificationsWarningChanged);
}

RoutinesSettingsController::~RoutinesSettingsController() = default;

bool RoutinesSettingsController::isEmpty() const { return m_routines->count() == 0; }

bool RoutinesSettingsController::showNotificationsWarning() const
{
    return m_scheduler && !m_scheduler->notificationsAuthorized();
}

bool RoutinesSettingsController::canAdd() const { return m_mcp && !m_mcp->projects().isEmpty(); }

QString RoutinesSettingsController::addHelp() const
{
    return canAdd() ? QStringLiteral("Add a routine") : QStringLiteral("Connect Peec AI to create routines");
}

void RoutinesSettingsController::setEditor(RoutineEditor *editor)
{
    if (m_editor == editor)
        return;
    RoutineEditor *previous = m_editor;
    // Switched before the signal, so a handler that reads editor() gets the new editor or null,
    // not the one about to be deleted.
    m_editor = editor;
    Q_EMIT editorChanged();
    // Deleted once the view has let go of it.
    if (previous)
        previous->deleteLater();
}

void RoutinesSettingsController::beginAdd()
{
    if (!canAdd())
        return;
    setEditor(new RoutineEditor(nullptr, m_mcp->projects(), QLocale(), this));
}

void RoutinesSettingsController::beginEdit(int row)
{
    Routine *routine = m_routines->routineAt(row);
    if (!routine)
        return;
    // Unlike adding, editing still opens without projects; the editor then gets an empty list.
    setEditor(new RoutineEditor(routine, m_mcp ? m_mcp->projects() : QList<Project>(), QLocale(), this));
}

void RoutinesSettingsController::save()
{
    if (!m_editor || !m_editor->canSave() || !m_store)
        return;
    const bool adding = !m_editor->isEditing();
    Routine *routine = m_editor->save(m_clock.now());
    if (!routine) {
        // The routine went away while its sheet was open.
        setEditor(nullptr);
        return;
    }
    // Only a new routine has to be put in the store, and before the save below so that it is
    // included.
    if (adding)
        m_store->insert(routine);
    // A failed save is only logged; the sheet closes regardless and the changes stay pending.
    saveRoutines(*m_store);
    setEditor(nullptr);
}

void RoutinesSettingsController::cancel() { setEditor(nullptr); }

void RoutinesSettingsController::shown()
{
    m_shown = true;
    loadProjectsIfMissing();
}

void RoutinesSettingsController::hidden() { m_shown = false; }

void RoutinesSettingsController::loadProjectsIfMissing()
{
    // Loads only into an empty list, so showing the pane again does not refetch, and not while a
    // load is already running.
    if (m_auth && m_auth->isConnected() && m_mcp && m_mcp->projects().isEmpty() && !m_mcp->isLoading())
        m_mcp->refreshProjects();
}

} // namespace vantorel
