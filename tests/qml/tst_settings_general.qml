import QtQuick
import QtTest
import Vantorel.Components
import Vantorel.Settings
import "settings_fixtures.js" as Fixtures

Rectangle {
    id: root
    width: 480
    height: 520
    color: Theme.window

    Component {
        id: paneComponent
        GeneralPane {
            width: 480
            height: 520
            providers: Fixtures.providers
            models: Fixtures.models
            provider: "anthropic"
            model: "claude-sonnet-4-6"
        }
    }
    SignalSpy { id: spy }

    function watch(target, signalName) {
        spy.target = null
        spy.signalName = signalName
        spy.target = target
        spy.clear()
    }

    TestCase {
        name: "GeneralPane"
        when: windowShown

        function makePane(properties) {
            return createTemporaryObject(paneComponent, root, properties || {})
        }

        function openMenu(picker) {
            mouseClick(picker)
            tryVerify(() => picker.menu.opened)
            return picker.menu
        }

        function closeMenu(menu) {
            menu.close()
            tryVerify(() => !menu.visible)
        }

        // At the window's size the pane overflows: its scroll bar says so
        // before any scrolling; a pane that fits shows none.
        function test_scrollBarShowsOverflow_data() {
            return [ { tag: "settings window", height: 316, shown: true },
                     { tag: "tall enough", height: 900, shown: false } ]
        }
        function test_scrollBarShowsOverflow(data) {
            const pane = makePane({ height: data.height, provider: "apple" })
            waitForRendering(pane)
            const bar = findChild(pane, "scrollBar")
            compare(bar.visible, data.shown)
            // Drawn in the margin beside the content, before any scrolling.
            const image = grabImage(pane)
            compare(image.pixel(pane.width - 5, 30) !== image.pixel(pane.width - 12, 30), data.shown)
            if (data.shown) {
                compare(bar.x + bar.width, pane.width)
                const before = bar.mapToItem(pane, 0, 0).y
                pane.contentY = pane.contentHeight - pane.height
                compare(bar.mapToItem(pane, 0, 0).y, before, "it stays put while the content scrolls")
            }
        }

        function test_themePicker() {
            const pane = makePane({ theme: "light" })
            const picker = findChild(pane, "themePicker")
            const segments = ["system", "light", "dark"].map(v => findChild(picker, "segment_" + v))
            compare(segments.map(s => s.text), ["System", "Light", "Dark"])
            compare(segments.map(s => s.selected), [false, true, false])
            watch(pane, "themeSelected")
            mouseClick(segments[1])
            compare(spy.count, 0, "the chosen theme is not chosen again")
            mouseClick(segments[2])
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], "dark")
            // The pane shows what it is told, not what was clicked
            compare(segments[2].selected, false)
        }

        function test_pickerContents_data() {
            return [
                { tag: "provider", picker: "providerPicker", value: "anthropic", choose: 0, chosen: "apple",
                  signal: "providerSelected", titles: ["On-device (local model)", "Anthropic (cloud)"] },
                { tag: "model", picker: "modelPicker", value: "claude-sonnet-4-6", choose: 2, chosen: "claude-haiku-4-5-20251001",
                  signal: "modelSelected", titles: ["Claude Opus 4.7", "Claude Sonnet 4.6", "Claude Haiku 4.5"] },
            ]
        }
        function test_pickerContents(data) {
            const pane = makePane()
            const picker = findChild(pane, data.picker)
            compare(picker.currentTitle, data.titles[1])
            const menu = openMenu(picker)
            compare(menu.count, data.titles.length)
            const titles = [], marked = []
            for (let i = 0; i < menu.count; ++i) {
                titles.push(menu.itemAt(i).text)
                marked.push(menu.itemAt(i).marked)
            }
            compare(titles, data.titles)
            compare(marked, data.titles.map((t, i) => i === picker.currentIndex))
            watch(pane, data.signal)
            mouseClick(menu.itemAt(data.choose))
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], data.chosen)
            tryVerify(() => !menu.visible)
        }

        function test_pickerByKeyboard() {
            const pane = makePane()
            const picker = findChild(pane, "modelPicker")
            picker.forceActiveFocus(Qt.TabFocusReason)
            watch(pane, "modelSelected")
            keyClick(Qt.Key_Space)
            tryVerify(() => picker.menu.opened)
            compare(picker.menu.currentIndex, 1, "starts on the chosen model")
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Return)
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], "claude-haiku-4-5-20251001")
            tryVerify(() => !picker.menu.visible)
        }

        function test_providerRows_data() {
            return [
                { tag: "cloud", provider: "anthropic", cloud: true, local: false },
                { tag: "on-device", provider: "apple", cloud: false, local: true },
                { tag: "unknown", provider: "", cloud: false, local: false },
            ]
        }
        function test_providerRows(data) {
            const pane = makePane({ provider: data.provider, localAvailability: "Available" })
            for (const name of ["modelPicker", "keyField", "verifyButton", "keyCaption"])
                compare(findChild(pane, name).visible, data.cloud, name)
            for (const name of ["localEndpointField", "localModelField", "localAvailability"])
                compare(findChild(pane, name).visible, data.local, name)
        }

        function test_launchAtLogin_data() {
            return [
                { tag: "turned on", before: false, after: true, error: "" },
                { tag: "refused, with an error", before: false, after: false,
                  error: "Could not write the autostart entry: Permission denied" },
                { tag: "turned off", before: true, after: false, error: "" },
            ]
        }
        function test_launchAtLogin(data) {
            const pane = makePane({ launchAtLogin: data.before })
            const toggle = findChild(pane, "launchAtLoginSwitch"), line = findChild(pane, "errorLine")
            compare(toggle.checked, data.before)
            verify(!line.visible)
            compare(toggle.Accessible.name, "Launch at Login")
            // The controller answers at once: the real state and, on failure, the error
            pane.launchAtLoginToggled.connect(wanted => {
                compare(wanted, !data.before)
                pane.launchAtLogin = data.after
                pane.errorText = data.error
            })
            watch(pane, "launchAtLoginToggled")
            mouseClick(toggle)
            compare(spy.count, 1)
            compare(toggle.checked, data.after, "shows the real state")
            compare(line.visible, data.error.length > 0)
            compare(line.text, data.error)
        }

        function test_keyField() {
            const pane = makePane({ apiKey: "sk-ant-stored" })
            const field = findChild(pane, "keyField")
            compare(field.input.echoMode, TextInput.Password)
            verify(field.input.displayText.indexOf("sk-ant") < 0, "the key is not shown")
            compare(field.secret, "sk-ant-stored")
            compare(field.placeholderText, "sk-ant-…")
            compare(field.Accessible.name, "Anthropic API key")
            compare(field.Accessible.role, Accessible.EditableText)

            watch(pane, "apiKeyEdited")
            field.forceActiveFocus()
            field.input.selectAll()
            keyClick(Qt.Key_X)
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], "x")
            verify(field.input.displayText !== "x")
        }

        function test_saveAndVerify_data() {
            return [
                { tag: "empty", key: "", status: "idle", enabled: false },
                { tag: "spaces only", key: "   ", status: "idle", enabled: true },
                { tag: "with a line break", key: "sk-ant-1\n", status: "invalid", enabled: true },
                { tag: "while verifying", key: "sk-ant-1", status: "verifying", enabled: false },
                { tag: "after success", key: "sk-ant-1", status: "valid", enabled: true },
            ]
        }
        function test_saveAndVerify(data) {
            const pane = makePane({ apiKey: data.key, keyStatus: data.status, keyMessage: "Invalid API key" })
            const button = findChild(pane, "verifyButton")
            compare(button.text, "Save & verify")
            compare(button.enabled, data.enabled)
            watch(pane, "saveAndVerify")
            mouseClick(button)
            compare(spy.count, data.enabled ? 1 : 0)
            if (data.enabled)
                compare(spy.signalArguments[0][0], data.key, "sends the field as typed")
        }

        function test_keyStatus_data() {
            return [
                { tag: "idle", status: "idle", shown: "" },
                { tag: "verifying", status: "verifying", shown: "verifying", text: "Verifying…" },
                { tag: "valid", status: "valid", shown: "valid", text: "Connected", symbol: "checkmark.circle.fill" },
                { tag: "invalid", status: "invalid", shown: "invalid", text: "Rate limited — try again", symbol: "xmark.circle.fill" },
            ]
        }
        function test_keyStatus(data) {
            const pane = makePane({ apiKey: "k", keyStatus: data.status, keyMessage: "Rate limited — try again" })
            const status = findChild(pane, "keyStatus")
            for (const name of ["verifying", "valid", "invalid"])
                compare(findChild(status, name).visible, name === data.shown, name)
            if (data.shown === "verifying") {
                verify(findChild(status, "verifying").children[0].running)
                compare(findChild(status, "verifying").children[1].text, data.text)
            } else if (data.shown.length > 0) {
                const label = findChild(status, data.shown)
                compare(label.text, data.text)
                compare(label.symbol, data.symbol)
                compare(label.Accessible.name, data.text)
            }
        }

        function test_invalidMessageKeepsTwoLines() {
            const pane = makePane({ apiKey: "k", keyStatus: "invalid", keyMessage: "word ".repeat(80) })
            const text = findChild(findChild(pane, "invalid"), "text")
            tryCompare(text, "lineCount", 2)
            verify(text.truncated)
        }

        function test_localServer() {
            const pane = makePane({ provider: "apple", localEndpoint: "http://127.0.0.1:11434/v1", localModel: "llama3.2",
                                    localAvailability: "Model unavailable: no server answers at http://127.0.0.1:11434/v1" })
            const endpoint = findChild(pane, "localEndpointField"), model = findChild(pane, "localModelField")
            const availability = findChild(pane, "localAvailability")
            compare(availability.text, "Model unavailable: no server answers at http://127.0.0.1:11434/v1")
            compare(availability.symbol, "exclamationmark.circle.fill")
            pane.localAvailable = true
            pane.localAvailability = "Available"
            compare(availability.symbol, "checkmark.circle.fill")

            watch(pane, "localModelEdited")
            model.forceActiveFocus()
            model.selectAll()
            keyClick(Qt.Key_Q)
            compare(spy.count, 0, "waits for the edit to finish")
            keyClick(Qt.Key_Return)
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], "q")

            watch(pane, "localEndpointEdited")
            endpoint.forceActiveFocus()
            keyClick(Qt.Key_Tab)
            compare(spy.count, 0, "leaving an unchanged field says nothing")
            endpoint.forceActiveFocus()
            endpoint.selectAll()
            keyClick(Qt.Key_H)
            keyClick(Qt.Key_Tab)
            compare(spy.count, 1, "leaving a changed field reports it")
            compare(spy.signalArguments[0][0], "h")
        }

        function test_clearHistory_data() {
            return [
                { tag: "delete", button: "confirmButton", key: 0, confirmed: 1 },
                { tag: "cancel", button: "cancelButton", key: 0, confirmed: 0 },
                { tag: "escape", button: "", key: Qt.Key_Escape, confirmed: 0 },
                { tag: "return keeps the focus on cancel", button: "", key: Qt.Key_Return, confirmed: 0 },
            ]
        }
        function test_clearHistory(data) {
            const pane = makePane()
            const dialog = pane.clearDialog
            const button = findChild(pane, "clearHistoryButton")
            compare(button.text, "Clear all chat history…")
            watch(pane, "clearHistoryConfirmed")
            mouseClick(button)
            tryVerify(() => dialog.opened)
            compare(findChild(dialog.contentItem, "title").text, "Delete all chat history?")
            compare(findChild(dialog.contentItem, "message").text, "Removes every chat thread across all projects. Cannot be undone.")
            compare(findChild(dialog.contentItem, "confirmButton").text, "Delete")
            compare(findChild(dialog.contentItem, "cancelButton").text, "Cancel")
            verify(findChild(dialog.contentItem, "cancelButton").activeFocus)
            compare(spy.count, 0)
            if (data.button.length > 0)
                mouseClick(findChild(dialog.contentItem, data.button))
            else
                keyClick(data.key)
            tryVerify(() => !dialog.visible)
            compare(spy.count, data.confirmed)
        }
    }
}
