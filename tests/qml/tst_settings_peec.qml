import QtQuick
import QtTest
import Vantorel.Components
import Vantorel.Settings
import "settings_fixtures.js" as Fixtures

Rectangle {
    id: root
    width: 480
    height: 700
    color: Theme.window

    Component {
        id: paneComponent
        PeecPane { width: 480; height: 700 }
    }
    ListModel {
        id: toolModel
        ListElement { name: "list_projects"; title: "List projects"; description: "Lists the projects."; policy: "allow" }
        ListElement { name: "get_brand_report"; title: ""; description: ""; policy: "bogus" }
    }
    SignalSpy { id: spy }

    function watch(target, signalName) {
        spy.target = null
        spy.signalName = signalName
        spy.target = target
        spy.clear()
    }

    TestCase {
        name: "PeecPane"
        when: windowShown

        function kids(item) {
            const list = []
            for (let i = 0; i < item.children.length; ++i)
                list.push(item.children[i])
            return list
        }

        function makePane(properties) {
            return createTemporaryObject(paneComponent, root, properties || {})
        }

        function test_connection_data() {
            return [
                { tag: "not connected", connected: false, connecting: false, text: "Not connected", dot: "secondaryText",
                  connect: "Connect to Peec AI", connectEnabled: true, cancel: false, disconnect: false },
                { tag: "waiting for the browser", connected: false, connecting: true, text: "Not connected", dot: "secondaryText",
                  connect: "Connecting…", connectEnabled: false, cancel: true, disconnect: false },
                { tag: "connected", connected: true, connecting: false, text: "Connected", dot: "connected",
                  connect: "", cancel: false, disconnect: true },
            ]
        }
        function test_connection(data) {
            const pane = makePane({ connected: data.connected, connecting: data.connecting })
            compare(findChild(pane, "connectionText").text, data.text)
            verify(Qt.colorEqual(findChild(pane, "connectionDot").color, Theme[data.dot]))
            const connect = findChild(pane, "connectButton"), cancel = findChild(pane, "cancelButton")
            const disconnect = findChild(pane, "disconnectButton")
            compare(connect.visible, data.connect.length > 0)
            compare(cancel.visible, data.cancel)
            compare(disconnect.visible, data.disconnect)
            const buttons = [[connect, "connectRequested"], [cancel, "cancelRequested"], [disconnect, "disconnectRequested"]]
            for (const [button, signalName] of buttons) {
                if (!button.visible)
                    continue
                watch(pane, signalName)
                mouseClick(button)
                compare(spy.count, button === connect && !data.connectEnabled ? 0 : 1, signalName)
            }
            if (data.connect.length > 0) {
                compare(connect.text, data.connect)
                compare(connect.enabled, data.connectEnabled)
            }
        }

        function test_authError() {
            const pane = makePane()
            const error = findChild(pane, "authError")
            verify(!error.visible)
            pane.authError = "Sign-in cancelled."
            verify(error.visible)
            compare(error.text, "Sign-in cancelled.")
            verify(error.selectByMouse, "can be copied")
        }

        function test_headers_data() {
            const tools = Fixtures.readOnlyTools, projects = Fixtures.projects
            return [
                { tag: "not connected", connected: false, loading: false, tools: [], projects: [],
                  toolsButton: "Load", toolsEnabled: false, spinner: false, projectsButton: "Load", projectsEnabled: false,
                  toolsHint: "Connect to Peec AI first.", projectsHint: "Connect to Peec AI first." },
                { tag: "connected, nothing loaded", connected: true, loading: false, tools: [], projects: [],
                  toolsButton: "Load", toolsEnabled: true, spinner: false, projectsButton: "Load", projectsEnabled: true,
                  toolsHint: "Click Load to fetch tools.", projectsHint: "Click Load to fetch projects." },
                { tag: "first load running", connected: true, loading: true, tools: [], projects: [],
                  toolsButton: "", spinner: true, projectsButton: "Load", projectsEnabled: false,
                  toolsHint: "", projectsHint: "Click Load to fetch projects." },
                { tag: "loaded", connected: true, loading: false, tools: tools, projects: projects,
                  toolsButton: "Refresh", toolsEnabled: true, spinner: false, projectsButton: "Refresh", projectsEnabled: true,
                  toolsHint: "", projectsHint: "" },
                { tag: "refreshing", connected: true, loading: true, tools: tools, projects: projects,
                  toolsButton: "", spinner: true, projectsButton: "Refresh", projectsEnabled: false,
                  toolsHint: "", projectsHint: "" },
            ]
        }
        function test_headers(data) {
            const pane = makePane({ connected: data.connected, loading: data.loading,
                                    readOnlyTools: data.tools, projects: data.projects })
            const toolsButton = findChild(pane, "toolsButton"), projectsButton = findChild(pane, "projectsButton")
            compare(findChild(pane, "toolsSpinner").visible, data.spinner)
            compare(toolsButton.visible, data.toolsButton.length > 0)
            if (toolsButton.visible) {
                compare(toolsButton.text, data.toolsButton)
                compare(toolsButton.enabled, data.toolsEnabled)
            }
            compare(projectsButton.text, data.projectsButton)
            compare(projectsButton.enabled, data.projectsEnabled)
            const toolsHint = findChild(pane, "toolsHint"), projectsHint = findChild(pane, "projectsHint")
            compare(toolsHint.visible && toolsHint.parent.visible ? toolsHint.text : "", data.toolsHint)
            compare(projectsHint.visible && projectsHint.parent.visible ? projectsHint.text : "", data.projectsHint)

            for (const [button, signalName] of [[toolsButton, "refreshToolsRequested"], [projectsButton, "refreshProjectsRequested"]]) {
                watch(pane, signalName)
                mouseClick(button)
                compare(spy.count, button.visible && button.enabled ? 1 : 0, signalName)
            }
        }

        function test_groups_data() {
            return [
                { tag: "both kinds", readOnly: Fixtures.readOnlyTools, write: Fixtures.writeTools, badges: ["3", "1"] },
                { tag: "read-only only", readOnly: Fixtures.readOnlyTools, write: [], badges: ["3", ""] },
                { tag: "write only", readOnly: [], write: Fixtures.writeTools, badges: ["", "1"] },
                { tag: "from a list model", readOnly: toolModel, write: [], badges: ["2", ""] },
            ]
        }
        function test_groups(data) {
            const pane = makePane({ connected: true, readOnlyTools: data.readOnly, writeTools: data.write })
            const groups = [findChild(pane, "readOnlyGroup"), findChild(pane, "writeGroup")]
            compare(groups.map(g => g.title), ["Read-only tools", "Write/delete tools"])
            compare(groups.map(g => g.parent.parent.visible ? findChild(g, "badge").text : ""), data.badges)
            for (const group of groups) {
                verify(!group.expanded, "starts closed")
                verify(!findChild(group, "body").visible)
            }
            verify(!findChild(pane, "toolsHint").parent.visible)
        }

        function test_errorReplacesTools() {
            const pane = makePane({ connected: true, readOnlyTools: Fixtures.readOnlyTools, writeTools: Fixtures.writeTools,
                                    projects: Fixtures.projects, mcpError: "MCP error -32600: Invalid Request" })
            const error = findChild(pane, "mcpError")
            verify(error.visible)
            compare(error.text, "MCP error -32600: Invalid Request")
            verify(!findChild(pane, "readOnlyRow").visible)
            verify(!findChild(pane, "writeRow").visible)
            verify(findChild(pane, "projectGroup").parent.parent.visible, "projects stay")
            pane.mcpError = ""
            verify(findChild(pane, "readOnlyRow").visible)
            verify(!error.visible)
        }

        function test_toolRows() {
            const pane = makePane({ connected: true, readOnlyTools: toolModel })
            const group = findChild(pane, "readOnlyGroup")
            mouseClick(findChild(group, "heading"))
            verify(group.expanded)
            verify(findChild(group, "body").visible)
            const rows = kids(findChild(group, "body")).filter(c => c.policyChosen !== undefined)
            compare(rows.length, 2)
            compare(findChild(rows[0], "title").text, "List projects")
            compare(findChild(rows[0], "description").text, "Lists the projects.")
            compare(findChild(rows[1], "title").text, "get_brand_report", "a tool without a title shows its name")
            verify(!findChild(rows[1], "description").visible)
            compare(findChild(rows[0], "policyPicker").currentTitle, "Always allow")
            compare(findChild(rows[0], "policyPicker").currentSymbol, "checkmark.circle")
            compare(findChild(rows[1], "policyPicker").currentTitle, "", "an unknown policy shows no choice")
        }

        function test_policyPicker_data() {
            return [
                { tag: "allow", index: 0, policy: "allow", title: "Always allow", symbol: "checkmark.circle" },
                { tag: "ask", index: 1, policy: "ask", title: "Needs approval", symbol: "hand.raised" },
                { tag: "block", index: 2, policy: "block", title: "Blocked", symbol: "nosign" },
            ]
        }
        function test_policyPicker(data) {
            const pane = makePane({ connected: true, writeTools: Fixtures.writeTools })
            const group = findChild(pane, "writeGroup")
            group.expanded = true
            const picker = findChild(group, "policyPicker")
            compare(picker.Accessible.name, "Policy for Delete prompt")
            mouseClick(picker)
            tryVerify(() => picker.menu.opened)
            const menu = picker.menu
            compare(menu.count, 3)
            compare(menu.itemAt(data.index).text, data.title)
            compare(menu.itemAt(data.index).symbol, data.symbol)
            compare(menu.itemAt(data.index).marked, data.policy === "ask")
            watch(pane, "policyChosen")
            mouseClick(menu.itemAt(data.index))
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], "delete_prompt")
            compare(spy.signalArguments[0][1], data.policy)
            tryVerify(() => !menu.visible)
        }

        function test_projects() {
            const pane = makePane({ connected: true, projects: Fixtures.projects })
            const group = findChild(pane, "projectGroup")
            compare(group.title, "Active projects")
            compare(findChild(group, "badge").text, "2")
            verify(!findChild(pane, "projectsHint").parent.visible)
            group.expanded = true
            const rows = kids(findChild(group, "body")).filter(c => c.projectId !== undefined)
            compare(rows.map(r => findChild(r, "name").text), ["Acme Running Shoes", "Globex Outdoor"])
            compare(rows.map(r => findChild(r, "projectId").text), ["or_4f1c2a9e-77b0-4b8e-9d3c-1a2b3c4d5e6f", "or_2"])
            compare(rows.map(r => findChild(r, "status").text), ["active", "paused"])
            verify(findChild(rows[0], "projectId").selectByMouse)
        }
    }
}
