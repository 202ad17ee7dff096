import QtQuick
import QtTest
import Vantorel.Components
import Vantorel.Settings

Rectangle {
    id: root
    width: 480
    height: 360
    color: Theme.window

    ListModel {
        id: routineModel
        ListElement { name: "Morning Brief"; isEnabled: true; scheduleText: "Daily at 9:00 AM"; projectName: "Acme Running Shoes"; lastRunStatus: "succeeded"; lastRunText: "2 hours ago" }
        ListElement { name: "Postmortem"; isEnabled: false; scheduleText: "Mondays at 8:30 AM"; projectName: "Unknown project"; lastRunStatus: "failed"; lastRunText: "3 days ago" }
        ListElement { name: "Top movers"; isEnabled: true; scheduleText: "Fridays at 5:00 PM"; projectName: "Globex Outdoor"; lastRunStatus: "pending"; lastRunText: "now" }
        ListElement { name: "New one"; isEnabled: true; scheduleText: "Daily at 7:00 AM"; projectName: "Globex Outdoor"; lastRunStatus: ""; lastRunText: "" }
    }

    Component {
        id: paneComponent
        RoutinesPane { width: 480; height: 360; routines: routineModel; hasProjects: true }
    }
    SignalSpy { id: spy }

    function watch(target, signalName) {
        spy.target = null
        spy.signalName = signalName
        spy.target = target
        spy.clear()
    }

    TestCase {
        name: "RoutinesPane"
        when: windowShown

        function makePane(properties) {
            const pane = createTemporaryObject(paneComponent, root, properties || {})
            waitForRendering(pane)
            return pane
        }
        function row(pane, index) {
            return findChild(pane.list.itemAtIndex(index), "routine" + index)
        }

        function test_rowTexts_data() {
            return [
                { tag: "succeeded", row: 0, name: "Morning Brief", schedule: "Daily at 9:00 AM", project: "Acme Running Shoes",
                  enabled: true, run: "2 hours ago", symbol: "checkmark.circle.fill", color: "up" },
                { tag: "failed", row: 1, name: "Postmortem", schedule: "Mondays at 8:30 AM", project: "Unknown project",
                  enabled: false, run: "3 days ago", symbol: "exclamationmark.circle.fill", color: "down" },
                { tag: "under way", row: 2, name: "Top movers", schedule: "Fridays at 5:00 PM", project: "Globex Outdoor",
                  enabled: true, run: "now", symbol: "clock", color: "secondaryText" },
                { tag: "never run", row: 3, name: "New one", schedule: "Daily at 7:00 AM", project: "Globex Outdoor",
                  enabled: true, run: "" },
            ]
        }
        function test_rowTexts(data) {
            const pane = makePane()
            compare(pane.count, 4)
            const item = row(pane, data.row)
            compare(findChild(item, "name").text, data.name)
            compare(findChild(item, "schedule").text, data.schedule)
            compare(findChild(item, "project").text, data.project)
            compare(findChild(item, "enabledSwitch").checked, data.enabled)
            compare(findChild(item, "runNowButton").text, "Run now")
            const icon = findChild(item, "statusIcon"), lastRun = findChild(item, "lastRun")
            compare(icon.visible, data.run.length > 0)
            compare(lastRun.visible, data.run.length > 0)
            if (data.run.length > 0) {
                compare(lastRun.text, data.run)
                compare(icon.symbol, data.symbol)
                verify(Qt.colorEqual(icon.color, Theme[data.color]))
            }
            compare(item.Accessible.name, data.name)
        }

        function test_rowFollowsModel() {
            const pane = makePane()
            const item = row(pane, 2)
            routineModel.setProperty(2, "lastRunStatus", "succeeded")
            routineModel.setProperty(2, "lastRunText", "1 minute ago")
            compare(findChild(item, "statusIcon").symbol, "checkmark.circle.fill")
            compare(findChild(item, "lastRun").text, "1 minute ago")
            routineModel.setProperty(2, "lastRunStatus", "pending")
            routineModel.setProperty(2, "lastRunText", "now")
        }

        function test_rowActions_data() {
            return [
                { tag: "switch", row: 1, child: "enabledSwitch", key: 0, signal: "enabledToggled", args: [1, true] },
                { tag: "run now", row: 2, child: "runNowButton", key: 0, signal: "runNow", args: [2] },
                { tag: "delete button", row: 3, child: "deleteButton", key: 0, signal: "deleteRequested", args: [3] },
                { tag: "click on the row", row: 0, child: "schedule", key: 0, signal: "editRequested", args: [0] },
                { tag: "return on the row", row: 1, child: "", key: Qt.Key_Return, signal: "editRequested", args: [1] },
                { tag: "delete key on the row", row: 2, child: "", key: Qt.Key_Delete, signal: "deleteRequested", args: [2] },
            ]
        }
        function test_rowActions(data) {
            const pane = makePane()
            const item = row(pane, data.row)
            const others = Array.from(["enabledToggled", "runNow", "deleteRequested", "editRequested"]).filter(s => s !== data.signal)
            let stray = 0
            const count = () => ++stray
            for (const name of others)
                pane[name].connect(count)
            watch(pane, data.signal)
            if (data.child.length > 0) {
                mouseClick(findChild(item, data.child))
            } else {
                item.forceActiveFocus(Qt.TabFocusReason)
                keyClick(data.key)
            }
            compare(spy.count, 1)
            compare(spy.signalArguments[0].length, data.args.length)
            for (let i = 0; i < data.args.length; ++i)
                compare(spy.signalArguments[0][i], data.args[i])
            compare(stray, 0, "no other signal")
            for (const name of others)
                pane[name].disconnect(count)
        }

        function test_switchShowsTheModel() {
            const pane = makePane()
            const toggle = findChild(row(pane, 0), "enabledSwitch")
            mouseClick(toggle)
            verify(toggle.checked, "unchanged until the model changes")
            routineModel.setProperty(0, "isEnabled", false)
            verify(!toggle.checked)
            routineModel.setProperty(0, "isEnabled", true)
        }

        // A row hovered when the editor sheet opened over it is not left grey when the sheet closes.
        function test_noHoverLeftAfterTheSheet() {
            const pane = makePane()
            const item = row(pane, 0)
            mouseMove(item, item.width / 2, item.height / 2)
            tryVerify(() => item.hoverShown)
            pane.covered = true
            verify(!item.hoverShown)
            pane.covered = false
            verify(!item.hoverShown, "shown again only when the pointer moves")
            mouseMove(item, item.width / 2 + 3, item.height / 2)
            tryVerify(() => item.hoverShown)
        }

        function test_emptyState() {
            const pane = makePane({ routines: [] })
            compare(pane.count, 0)
            verify(findChild(pane, "emptyState").visible)
            compare(findChild(pane, "emptyTitle").text, "No routines yet")
            compare(findChild(pane, "emptyDescription").text, "Schedule a daily or weekly brief that arrives as a notification.")
            verify(!findChild(pane, "routineList").visible)
            pane.routines = routineModel
            verify(!findChild(pane, "emptyState").visible)
        }

        function test_addButton_data() {
            return [
                { tag: "with projects", hasProjects: true, hint: "Add a routine", clicks: 1 },
                { tag: "without projects", hasProjects: false, hint: "Connect Peec AI to create routines", clicks: 0 },
            ]
        }
        function test_addButton(data) {
            const pane = makePane({ hasProjects: data.hasProjects })
            const button = findChild(pane, "addButton")
            compare(button.enabled, data.hasProjects)
            compare(button.toolTip, data.hint)
            compare(button.Accessible.name, data.hint)
            compare(button.symbol, "plus")
            watch(pane, "addRequested")
            mouseClick(button)
            compare(spy.count, data.clicks)
        }

        function test_notificationsOff() {
            const pane = makePane()
            const warning = findChild(pane, "notificationsOff")
            verify(!warning.visible)
            pane.notificationsAuthorized = false
            verify(warning.visible)
            compare(warning.text, "Notifications off")
            compare(warning.symbol, "bell.slash")
            verify(Qt.colorEqual(warning.color, Theme.orange))
            compare(warning.Accessible.description, "Enable notifications in System Settings to receive routine results.")
        }
    }
}
