import QtQuick
import QtTest
import Vantorel.Components
import Vantorel.Popover

Rectangle {
    id: root
    width: 360
    height: 120
    color: Theme.window

    // Stands in for the controller: keeps the prompt the field reports.
    Component {
        id: inputComponent
        InputRow {
            id: row
            width: 336
            onTextEdited: (t) => row.text = t
        }
    }
    // The row in a window of its own, to be hidden and shown again.
    Component {
        id: windowComponent
        Window {
            property alias row: windowRow
            width: 360
            height: 60
            visible: true
            InputRow { id: windowRow; width: 336 }
        }
    }
    Item { id: elsewhere; focus: false; activeFocusOnTab: true }
    SignalSpy { id: submitted; signalName: "submitted" }
    Component { id: signalSpyComponent; SignalSpy { signalName: "stopRequested" } }

    TestCase {
        name: "InputRow"
        when: windowShown

        function make(props) {
            const input = createTemporaryObject(inputComponent, root, props || {})
            submitted.clear()
            submitted.target = input
            return input
        }

        function test_typewriterCyclesSuggestions() {
            const input = make({ suggestions: ["ab", "cd"] })
            compare(input.placeholderText, "a")          // the first character shows at once
            const seen = ["a"]
            input.placeholderTextChanged.connect(() => seen.push(input.placeholderText))
            // typed, held, erased, then the next suggestion, and round again
            const expected = ["a", "ab", "a", "", "c", "cd", "c", "", "a"]
            tryVerify(() => seen.length >= expected.length, 8000)
            compare(seen.slice(0, expected.length), expected)
        }

        // The focus the popover gives the field when it shows leaves the
        // typewriter running; the user's own first click, Tab or key stops it.
        function test_typewriterStopsForGoodOnFirstFocus_data() {
            return [ { tag: "click" }, { tag: "Tab" }, { tag: "typing after the given focus" } ]
        }
        function test_typewriterStopsForGoodOnFirstFocus(data) {
            const input = make()
            tryVerify(() => input.placeholderText.length >= 3, 2000)
            verify(input.suggestions.some(s => s.startsWith(input.placeholderText)))
            if (data.tag === "click") {
                mouseClick(input.field)
            } else if (data.tag === "Tab") {
                elsewhere.forceActiveFocus()
                keyClick(Qt.Key_Tab)
            } else {
                input.focusField()
                verify(input.inputFocused)
                const before = input.placeholderText.length
                tryVerify(() => input.placeholderText.length !== before, 2000)
                verify(!input.typewriterStopped)
                keyClick(Qt.Key_H)
                compare(input.text, "h")
            }
            verify(input.inputFocused)
            compare(input.placeholderText, "")
            verify(input.typewriterStopped)
            elsewhere.forceActiveFocus()
            verify(!input.inputFocused)
            wait(400)
            compare(input.placeholderText, "")
            compare(input.field.placeholderText, "")
        }

        function test_returnSends() {
            const input = make()
            input.focusField()
            keyClick(Qt.Key_H)
            keyClick(Qt.Key_I)
            compare(input.text, "hi")
            keyClick(Qt.Key_Return)
            compare(submitted.count, 1)
        }

        // Whether Send is on is the controller's; the button follows it.
        function test_sendButton_data() {
            return [
                { tag: "off", canSend: false },
                { tag: "on", canSend: true },
            ]
        }
        function test_sendButton(data) {
            const input = make({ text: "hi", canSend: data.canSend })
            const send = findChild(input, "sendButton")
            verify(send.visible)
            compare(send.enabled, data.canSend)
            mouseClick(send)
            compare(submitted.count, data.canSend ? 1 : 0)
        }

        function test_generatingDisablesInput() {
            const input = make({ text: "question", generating: true, canStop: true })
            const field = findChild(input, "field")
            verify(!field.enabled)
            verify(!findChild(input, "sendButton").visible)
            verify(findChild(input, "stopButton").visible)
            compare(findChild(input, "stopButton").Accessible.name, "Stop")
            input.generating = false
            input.canStop = false
            verify(field.enabled)
            verify(findChild(input, "sendButton").visible)
            verify(!findChild(input, "stopButton").visible)
        }

        // Stopping from the keyboard: Return sends, the focus waits on the
        // stop button, Space stops, and the field has the focus again.
        function test_stopFromTheKeyboard_data() {
            return [ { tag: "after Return" }, { tag: "by Tab" } ]
        }
        function test_stopFromTheKeyboard(data) {
            const input = make()
            const stopped = createTemporaryObject(signalSpyComponent, root, { target: input })
            input.submitted.connect(() => { input.generating = true; input.canStop = true })
            input.stopRequested.connect(() => { input.generating = false; input.canStop = false })
            const stop = findChild(input, "stopButton")
            input.focusField()
            keyClick(Qt.Key_H)
            keyClick(Qt.Key_Return)
            compare(submitted.count, 1)
            verify(stop.visible)
            tryVerify(() => stop.activeFocus)
            if (data.tag === "by Tab") {
                elsewhere.forceActiveFocus()
                wait(0)
                verify(!stop.activeFocus)
                keyClick(Qt.Key_Tab)
                verify(stop.activeFocus)
            }
            keyClick(Qt.Key_Space)
            compare(stopped.count, 1)
            verify(!stop.visible)
            tryVerify(() => input.inputFocused)
        }

        function test_outlineOpacity_data() {
            return [
                { tag: "idle", focused: false, generating: false, opacity: 0.25 },
                { tag: "focused", focused: true, generating: false, opacity: 0.55 },
                { tag: "generating", focused: false, generating: true, opacity: 0.9 },
            ]
        }
        function test_outlineOpacity(data) {
            const input = make()
            const outline = findChild(input, "outline")
            compare(outline.opacity, 0.25)
            if (data.focused)
                input.focusField()
            input.generating = data.generating
            compare(input.outlineOpacity, data.opacity)
            if (data.opacity !== 0.25)
                verify(outline.opacity < data.opacity, "eases towards the new opacity")
            tryCompare(outline, "opacity", data.opacity, 2000)
        }

        function test_focusedThenGenerating() {
            const input = make()
            input.focusField()
            input.generating = true
            // the field gives up focus when disabled; generating wins either way
            compare(input.outlineOpacity, 0.9)
        }

        function test_stillWhileTheWindowIsHidden() {
            const window = createTemporaryObject(windowComponent, root)
            const input = window.row
            tryVerify(() => input.gradientAngle > 0 && input.placeholderText.length >= 2, 2000)
            window.visible = false
            const angle = input.gradientAngle
            const placeholder = input.placeholderText
            wait(300)
            compare(input.gradientAngle, angle)
            compare(input.placeholderText, placeholder)
            // Shown again, both go on from where they were.
            window.visible = true
            tryVerify(() => input.gradientAngle !== angle, 2000)
            tryVerify(() => input.placeholderText !== placeholder, 2000)
            verify(input.suggestions.some(s => s.startsWith(input.placeholderText)))
        }

        function test_gradientTurns() {
            const input = make()
            const first = input.gradientAngle
            tryVerify(() => input.gradientAngle > first, 2000)
            verify(input.gradientAngle >= 0 && input.gradientAngle <= 360)
        }
    }
}
