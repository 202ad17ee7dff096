#pragma once
// The "Routines" pane: the live list, the header's add button and
// notifications warning, the empty state, and the add/edit sheet (an
// editor that exists while the sheet is open).
#include "app/shell/settings/routine_list_model.h"
#include "platform/clock.h"
#include "routines/routine_editor.h"

#include <QObject>
#include <QPointer>
#include <QString>

namespace vantorel {

class PeecMCP;
class PeecOAuth;
class RoutineScheduler;
class Store;

class RoutinesSettingsController : public QObject {
    Q_OBJECT
    Q_PROPERTY(vantorel::RoutineListModel *routines READ routines CONSTANT)
    // No routines: the empty-state panel shows instead of the list.
    Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY isEmptyChanged)
    // "Notifications off" shows in the header (decided at start; it stays until the next launch).
    Q_PROPERTY(bool showNotificationsWarning READ showNotificationsWarning NOTIFY showNotificationsWarningChanged)
    // The add button is enabled only with projects to choose from.
    Q_PROPERTY(bool canAdd READ canAdd NOTIFY canAddChanged)
    // The add button's hover help.
    Q_PROPERTY(QString addHelp READ addHelp NOTIFY canAddChanged)
    // The open sheet's editor, null while no sheet is open.
    Q_PROPERTY(vantorel::RoutineEditor *editor READ editor NOTIFY editorChanged)

public:
    RoutinesSettingsController(Store &store, PeecOAuth &auth, PeecMCP &mcp, RoutineScheduler &scheduler,
                               const Clock &clock, QObject *parent = nullptr);
    ~RoutinesSettingsController() override;

    RoutineListModel *routines() const { return m_routines; }
    bool isEmpty() const;
    bool showNotificationsWarning() const;
    bool canAdd() const;
    QString addHelp() const;
    RoutineEditor *editor() const { return m_editor; }

    // Opens the add sheet (with the current projects); does nothing without projects.
    Q_INVOKABLE void beginAdd();
    // Opens the edit sheet of the routine in `row`.
    Q_INVOKABLE void beginEdit(int row);
    // Save/Add: the editor's Save, then insert (when adding) and save the
    // store; the sheet closes. Does nothing unless the editor can save.
    Q_INVOKABLE void save();
    // Cancel: the sheet closes; the routine stays as it was.
    Q_INVOKABLE void cancel();
    // The pane came into view, or went out of it. While shown and connected,
    // the projects a routine is made for are loaded if there are none.
    Q_INVOKABLE void shown();
    Q_INVOKABLE void hidden();

Q_SIGNALS:
    void isEmptyChanged();
    void showNotificationsWarningChanged();
    void canAddChanged();
    void editorChanged();

private:
    void setEditor(RoutineEditor *editor);
    void loadProjectsIfMissing();

    QPointer<Store> m_store;
    QPointer<PeecOAuth> m_auth;
    QPointer<PeecMCP> m_mcp;
    QPointer<RoutineScheduler> m_scheduler;
    const Clock &m_clock;
    RoutineListModel *m_routines;
    RoutineEditor *m_editor = nullptr;
    bool m_wasEmpty;
    bool m_shown = false;
};

} // namespace vantorel
