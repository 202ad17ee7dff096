import QtQuick
import QtTest
import Vantorel.Components
import Vantorel.Popover

Rectangle {
    id: root
    width: 360
    height: 320
    color: Theme.window

    Component { id: chipsComponent; ChipsRow {} }
    Component { id: bannerComponent; ApprovalBanner { width: 336 } }
    Component { id: actionComponent; TopActionRow { width: 336; title: "Publish a comparison page" } }
    Component { id: headerComponent; PopoverHeader { width: 336 } }
    SignalSpy { id: spy }
    SignalSpy { id: spy2 }

    function watch(s, target, signalName) {
        s.target = null
        s.signalName = signalName
        s.target = target
        s.clear()
    }

    TestCase {
        name: "ChipsRow"
        when: windowShown

        // The list and the enabled state are the controller's; the row shows them.
        function test_chips_data() {
            return [
                { tag: "enabled", enabled: true },
                { tag: "disabled", enabled: false },
            ]
        }
        function test_chips(data) {
            const row = createTemporaryObject(chipsComponent, root, {
                chips: [{ symbol: "sun.max", title: "Morning Brief" },
                        { symbol: "chart.line.uptrend.xyaxis", title: "Top Movers" }],
                chipsEnabled: data.enabled })
            const first = findChild(row, "chip0"), second = findChild(row, "chip1")
            compare(first.text, "Morning Brief")
            compare(first.symbol, "sun.max")
            compare(second.text, "Top Movers")
            compare(second.symbol, "chart.line.uptrend.xyaxis")
            compare(first.enabled, data.enabled)
            compare(second.enabled, data.enabled)
            watch(spy, row, "chipActivated")
            mouseClick(second)
            compare(spy.count, data.enabled ? 1 : 0)
            if (data.enabled)
                compare(spy.signalArguments[0][0], 1)
        }
    }

    TestCase {
        name: "ApprovalBanner"
        when: windowShown

        function test_answers() {
            const banner = createTemporaryObject(bannerComponent, root,
                                                 { message: "Allow reading the brand report?", toolName: "get_brand_report" })
            watch(spy, banner, "allowed")
            watch(spy2, banner, "denied")
            compare(findChild(banner, "allowButton").text, "Allow")
            compare(findChild(banner, "denyButton").text, "Deny")
            mouseClick(findChild(banner, "denyButton"))
            compare(spy2.count, 1)
            compare(spy.count, 0)
            mouseClick(findChild(banner, "allowButton"))
            compare(spy.count, 1)
            compare(spy2.count, 1)
        }

        function test_longMessageKeepsTwoLines() {
            const banner = createTemporaryObject(bannerComponent, root,
                                                 { message: "word ".repeat(60), toolName: "get_actions" })
            const message = findChild(banner, "message")
            verify(message.truncated)
            compare(message.lineCount, 2)
            verify(findChild(banner, "toolName").y >= message.y + message.height)
        }
    }

    TestCase {
        name: "TopActionRow"
        when: windowShown

        function test_action_data() {
            return [
                { tag: "idle, with score", generating: false, score: "87", clicks: 1 },
                { tag: "idle, no score", generating: false, score: "", clicks: 1 },
                { tag: "generating", generating: true, score: "87", clicks: 0 },
            ]
        }
        function test_action(data) {
            const row = createTemporaryObject(actionComponent, root, { generating: data.generating, scoreText: data.score })
            compare(findChild(row, "score").visible, data.score.length > 0)
            watch(spy, row, "clicked")
            mouseClick(row)
            compare(spy.count, data.clicks)
        }

        function test_longTitleElides() {
            const row = createTemporaryObject(actionComponent, root, { title: "Publish ".repeat(30), scoreText: "87" })
            const title = findChild(row, "title"), score = findChild(row, "score")
            verify(title.truncated)
            verify(score.x + score.width <= row.width)
        }
    }

    TestCase {
        name: "PopoverHeader"
        when: windowShown

        function test_noProjectsHidesPicker() {
            const header = createTemporaryObject(headerComponent, root, { connectOffered: false })
            verify(!findChild(header, "projectPicker").visible)
            verify(findChild(header, "connection").visible)
            header.projectNames = ["Acme"]
            header.projectName = "Acme"
            verify(findChild(header, "projectPicker").visible)
        }

        // The words and the state are the controller's; the header shows them.
        function test_connection_data() {
            return [
                { tag: "connected", state: "connected", text: "Peec AI", offered: false },
                { tag: "connecting", state: "connecting", text: "Connecting…", offered: false },
                { tag: "disconnected", state: "disconnected", text: "Click to connect", offered: true },
            ]
        }
        function test_connection(data) {
            const header = createTemporaryObject(headerComponent, root, {
                connectionState: data.state, connectionText: data.text, connectOffered: data.offered })
            verify(Qt.colorEqual(findChild(header, "connectionDot").color, Theme[data.state]))
            const text = findChild(header, "connectionText"), button = findChild(header, "connectButton")
            compare(text.visible, !data.offered)
            compare(button.visible, data.offered)
            compare((data.offered ? button : text).text, data.text)
            if (data.offered) {
                watch(spy, header, "connectRequested")
                mouseClick(button)
                compare(spy.count, 1)
            }
        }

        function test_projectMenu() {
            const header = createTemporaryObject(headerComponent, root, {
                projectNames: ["Acme", "Globex", "Initech"], projectName: "Globex", checkedIndex: 1 })
            const menu = findChild(header, "projectMenu")
            mouseClick(findChild(header, "projectPicker"))
            tryVerify(() => menu.opened)
            compare(menu.count, 3)
            compare(menu.itemAt(0).text, "Acme")
            verify(!menu.itemAt(0).marked)
            verify(menu.itemAt(1).marked)
            watch(spy, header, "projectSelected")
            mouseClick(menu.itemAt(2))
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], 2)
            tryVerify(() => !menu.visible)

            header.projectNames = ["Acme"]
            compare(menu.count, 1)
        }

        function test_settingsMenu_data() {
            return [
                { tag: "settings", index: 0, text: "Settings…", shortcut: "Ctrl+,", signal: "settingsRequested" },
                { tag: "quit", index: 2, text: "Quit Vantorel", shortcut: "Ctrl+Q", signal: "quitRequested" },
            ]
        }
        function test_settingsMenu(data) {
            const header = createTemporaryObject(headerComponent, root, {})
            const menu = findChild(header, "settingsMenu")
            mouseClick(findChild(header, "settingsButton"))
            tryVerify(() => menu.opened)
            compare(menu.count, 3)
            const item = menu.itemAt(data.index)
            compare(item.text, data.text)
            compare(item.shortcutText, data.shortcut)
            watch(spy, header, data.signal)
            mouseClick(item)
            compare(spy.count, 1)
            tryVerify(() => !menu.visible)
        }

        function test_shortcuts_data() {
            return [
                { tag: "settings", key: Qt.Key_Comma, signal: "settingsRequested", enabled: true },
                { tag: "quit", key: Qt.Key_Q, signal: "quitRequested", enabled: true },
                { tag: "settings, left to the window", key: Qt.Key_Comma, signal: "settingsRequested", enabled: false },
            ]
        }
        function test_shortcuts(data) {
            const header = createTemporaryObject(headerComponent, root, { shortcutsEnabled: data.enabled })
            watch(spy, header, data.signal)
            keyClick(data.key, Qt.ControlModifier)
            compare(spy.count, data.enabled ? 1 : 0)
        }
    }
}
