import QtQuick
import QtTest
import Vantorel.Components
import Vantorel.Settings
import "settings_fixtures.js" as Fixtures

// Tab walks every control of each tab in order, each one has a name for a
// screen reader, and a control reached below the fold is scrolled into view.
Rectangle {
    id: root
    width: 480
    height: 360
    color: Theme.window

    ListModel {
        id: routineModel
        ListElement { name: "Morning Brief"; isEnabled: true; scheduleText: "Daily at 9:00 AM"; projectName: "Acme"; lastRunStatus: ""; lastRunText: "" }
        ListElement { name: "Postmortem"; isEnabled: false; scheduleText: "Mondays at 8:30 AM"; projectName: "Acme"; lastRunStatus: ""; lastRunText: "" }
    }

    Component {
        id: windowComponent
        SettingsWindowContent {
            width: 480
            height: 360
            general.providers: Fixtures.providers
            general.models: Fixtures.models
            general.provider: "anthropic"
            general.model: "claude-sonnet-4-6"
            general.apiKey: "sk-ant-1"
            peec.connected: true
            peec.readOnlyTools: Fixtures.readOnlyTools
            peec.writeTools: Fixtures.writeTools
            peec.projects: Fixtures.projects
            routines.routines: routineModel
            routines.hasProjects: true
        }
    }
    Component {
        id: editorComponent
        RoutineEditor {
            width: 480
            height: 360
            cadence: "weekly"
            preset: "custom"
            canSave: true
            cadences: Fixtures.cadences
            presets: Fixtures.presets
            projects: Fixtures.projectChoices
        }
    }
    Component {
        id: countingComponent
        SettingsWindowContent {
            property int appearances: 0
            currentIndex: 1
            Connections {
                target: peec
                function onAppeared() { ++appearances }
            }
        }
    }
    SignalSpy { id: spy }

    TestCase {
        name: "SettingsKeyboard"
        when: windowShown

        // The control that holds the focus: the focused item or the nearest
        // named item above it (a spin box's text input)
        function focusedControl() {
            let item = root.Window.activeFocusItem
            while (item && item.objectName.length === 0)
                item = item.parent
            return item
        }

        function tabChain(first, limit) {
            first.forceActiveFocus(Qt.TabFocusReason)
            const chain = []
            for (let i = 0; i < limit; ++i) {
                const control = focusedControl()
                verify(control, "something has the focus")
                if (i > 0 && control === first)
                    break
                verify(String(control.Accessible.name).length > 0, control.objectName + " has a name")
                verify(control.visible, control.objectName + " is shown")
                chain.push(control.objectName)
                keyClick(Qt.Key_Tab)
            }
            return chain
        }

        function test_tabOrder_data() {
            const tabs = Array.from(["tab0", "tab1", "tab2"])
            return [
                { tag: "general", tab: 0, chain: tabs.concat(["segment_system", "segment_light", "segment_dark",
                    "segment_automatic", "segment_light", "segment_dark", "launchAtLoginSwitch", "providerPicker", "modelPicker", "keyField", "verifyButton", "chatContextSwitch", "clearHistoryButton"]) },
                { tag: "peec", tab: 1, chain: tabs.concat(["disconnectButton", "toolsButton", "heading", "heading",
                    "projectsButton", "heading"]) },
                { tag: "routines", tab: 2, chain: tabs.concat(["addButton", "routine0", "enabledSwitch", "runNowButton",
                    "deleteButton", "routine1", "enabledSwitch", "runNowButton", "deleteButton"]) },
            ]
        }
        function test_tabOrder(data) {
            const content = createTemporaryObject(windowComponent, root, { currentIndex: data.tab })
            waitForRendering(content)
            compare(tabChain(findChild(content, "tab0"), 40), data.chain)
        }

        function test_focusScrollsIntoView() {
            const content = createTemporaryObject(windowComponent, root)
            waitForRendering(content)
            const pane = content.general
            const button = findChild(pane, "clearHistoryButton")
            verify(pane.contentHeight > pane.height, "the pane scrolls")
            findChild(pane, "keyField").forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Tab)
            keyClick(Qt.Key_Tab)
            keyClick(Qt.Key_Tab)
            verify(button.activeFocus)
            const y = button.mapToItem(pane, 0, 0).y
            verify(y >= 0 && y + button.height <= pane.height, "shown: " + y)
        }

        function test_editorTabOrder() {
            const editor = createTemporaryObject(editorComponent, root)
            waitForRendering(editor)
            compare(tabChain(findChild(editor, "nameField"), 30),
                    ["nameField", "enabledSwitch", "cadencePicker", "dayPicker", "hourBox", "minuteBox",
                     "projectPicker", "presetPicker", "customPrompt", "cancelButton", "saveButton"])
        }

        function test_tabKeys() {
            const content = createTemporaryObject(windowComponent, root)
            const tabs = [0, 1, 2].map(i => findChild(content, "tab" + i))
            compare(tabs.map(t => t.text), ["General", "Peec AI", "Routines"])
            compare(tabs.map(t => t.modelData.symbol), ["gear", "link", "calendar.badge.clock"])
            compare(content.currentIndex, 0)
            verify(content.general.visible && !content.peec.visible && !content.routines.visible)
            findChild(content, "tab0").forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Right)
            compare(content.currentIndex, 1)
            keyClick(Qt.Key_Right)
            keyClick(Qt.Key_Right)
            compare(content.currentIndex, 2)
            keyClick(Qt.Key_Left)
            compare(content.currentIndex, 1)
            compare(findChild(content, "tab1").Accessible.role, Accessible.PageTab)
        }

        // A disclosure group opens and closes from its heading with the activation keys.
        function test_disclosureFromTheKeyboard_data() {
            return [ { tag: "Return", key: Qt.Key_Return }, { tag: "Enter", key: Qt.Key_Enter },
                     { tag: "Space", key: Qt.Key_Space } ]
        }
        function test_disclosureFromTheKeyboard(data) {
            const content = createTemporaryObject(windowComponent, root, { currentIndex: 1 })
            const heading = findChild(content.peec, "heading")
            const group = heading.parent
            heading.forceActiveFocus(Qt.TabFocusReason)
            const before = group.expanded
            keyClick(data.key)
            compare(group.expanded, !before)
            keyClick(data.key)
            compare(group.expanded, before)
        }

        function test_peecPaneAppears() {
            const content = createTemporaryObject(windowComponent, root)
            spy.target = content.peec
            spy.signalName = "appeared"
            spy.clear()
            mouseClick(findChild(content, "tab2"))
            compare(spy.count, 0)
            mouseClick(findChild(content, "tab1"))
            compare(spy.count, 1)
            mouseClick(findChild(content, "tab1"))
            compare(spy.count, 1, "not again while it stays shown")
            mouseClick(findChild(content, "tab0"))
            mouseClick(findChild(content, "tab1"))
            compare(spy.count, 2)
        }

        function test_peecPaneAppearsFirst() {
            const content = createTemporaryObject(countingComponent, root)
            compare(content.appearances, 1, "opening on the Peec AI tab")
        }
    }
}
