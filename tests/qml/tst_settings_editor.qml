import QtQuick
import QtTest
import Vantorel.Components
import Vantorel.Settings
import "settings_fixtures.js" as Fixtures

Rectangle {
    id: root
    width: 480
    height: 540
    color: Theme.window

    Component {
        id: editorComponent
        RoutineEditor {
            width: 480
            height: 540
            name: "Morning Brief"
            cadences: Fixtures.cadences
            presets: Fixtures.presets
            projects: Fixtures.projectChoices
            projectId: Fixtures.projectChoices[0].value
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
        name: "RoutineEditor"
        when: windowShown

        function makeEditor(properties) {
            const editor = createTemporaryObject(editorComponent, root, properties || {})
            waitForRendering(editor)
            return editor
        }

        function menuTitles(picker) {
            mouseClick(picker)
            tryVerify(() => picker.menu.opened)
            const titles = []
            for (let i = 0; i < picker.menu.count; ++i)
                titles.push(picker.menu.itemAt(i).text)
            picker.menu.close()
            tryVerify(() => !picker.menu.visible)
            return titles
        }

        function test_saveButton_data() {
            return [
                { tag: "adding, can save", adding: true, canSave: true, text: "Add", saves: 1 },
                { tag: "adding, cannot save", adding: true, canSave: false, text: "Add", saves: 0 },
                { tag: "editing, can save", adding: false, canSave: true, text: "Save", saves: 1 },
                { tag: "editing, cannot save", adding: false, canSave: false, text: "Save", saves: 0 },
            ]
        }
        function test_saveButton(data) {
            const editor = makeEditor({ adding: data.adding, canSave: data.canSave })
            const save = findChild(editor, "saveButton")
            compare(save.text, data.text)
            compare(save.enabled, data.canSave)
            watch(editor, "saveRequested")
            mouseClick(save)
            compare(spy.count, data.saves)
            editor.canSave = !data.canSave
            compare(save.enabled, !data.canSave, "follows canSave")
        }

        function test_keys_data() {
            return [
                { tag: "escape cancels", focus: "nameField", key: Qt.Key_Escape, canSave: true, cancels: 1, saves: 0 },
                { tag: "return saves", focus: "nameField", key: Qt.Key_Return, canSave: true, cancels: 0, saves: 1 },
                { tag: "return without canSave", focus: "nameField", key: Qt.Key_Return, canSave: false, cancels: 0, saves: 0 },
                { tag: "return on Cancel cancels", focus: "cancelButton", key: Qt.Key_Return, canSave: true, cancels: 1, saves: 0 },
                { tag: "return in the prompt is a new line", focus: "customPrompt", key: Qt.Key_Return, canSave: true, cancels: 0, saves: 0 },
            ]
        }
        function test_keys(data) {
            const editor = makeEditor({ canSave: data.canSave, preset: "custom" })
            let cancels = 0, saves = 0
            editor.cancelRequested.connect(() => ++cancels)
            editor.saveRequested.connect(() => ++saves)
            findChild(editor, data.focus).forceActiveFocus(Qt.TabFocusReason)
            keyClick(data.key)
            compare(cancels, data.cancels)
            compare(saves, data.saves)
        }

        function test_weekdayPicker() {
            const editor = makeEditor({ cadence: "daily", weekday: 2 })
            const dayRow = findChild(editor, "dayRow"), day = findChild(editor, "dayPicker")
            verify(!dayRow.visible)
            editor.cadence = "weekly"
            verify(dayRow.visible)
            compare(day.currentTitle, Qt.locale().dayName(1, Locale.LongFormat), "2 is Monday")
            const titles = menuTitles(day)
            compare(titles, [0, 1, 2, 3, 4, 5, 6].map(i => Qt.locale().dayName(i, Locale.LongFormat)))
            compare(editor.weekdays.map(d => d.value), ["1", "2", "3", "4", "5", "6", "7"])

            watch(editor, "weekdayChosen")
            mouseClick(day)
            tryVerify(() => day.menu.opened)
            mouseClick(day.menu.itemAt(0))
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], 1, "Sunday is 1")
            tryVerify(() => !day.menu.visible)

            editor.cadence = "daily"
            verify(!dayRow.visible)
        }

        function test_pickers_data() {
            return [
                { tag: "cadence", picker: "cadencePicker", titles: ["Daily", "Weekly"], choose: 1,
                  signal: "cadenceChosen", value: "weekly" },
                { tag: "preset", picker: "presetPicker", titles: ["Morning Brief", "Postmortem", "Top Movers", "Custom prompt"],
                  choose: 3, signal: "presetChosen", value: "custom" },
                { tag: "project", picker: "projectPicker", titles: ["Acme Running Shoes", "Globex Outdoor"], choose: 1,
                  signal: "projectChosen", value: "or_2" },
            ]
        }
        function test_pickers(data) {
            const editor = makeEditor()
            const picker = findChild(editor, data.picker)
            compare(menuTitles(picker), data.titles)
            watch(editor, data.signal)
            mouseClick(picker)
            tryVerify(() => picker.menu.opened)
            mouseClick(picker.menu.itemAt(data.choose))
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], data.value)
            tryVerify(() => !picker.menu.visible)
        }

        function test_projectPicker() {
            const editor = makeEditor({ projects: [], projectId: "or_gone" })
            const picker = findChild(editor, "projectPicker")
            verify(!picker.enabled, "disabled without projects")
            editor.projects = Fixtures.projectChoices
            verify(picker.enabled)
            compare(picker.currentIndex, -1, "a project that is gone shows no choice")
            compare(picker.currentTitle, "")
        }

        function test_prompt_data() {
            return [
                { tag: "morning brief", preset: "morningBrief", custom: false, prompt: Fixtures.presets[0].prompt },
                { tag: "postmortem", preset: "postmortem", custom: false, prompt: Fixtures.presets[1].prompt },
                { tag: "custom", preset: "custom", custom: true, prompt: "" },
            ]
        }
        function test_prompt(data) {
            const editor = makeEditor({ preset: data.preset, customPrompt: "What changed?" })
            const area = findChild(editor, "customPrompt"), fixed = findChild(editor, "presetPrompt")
            compare(area.parent.parent.visible, data.custom)
            compare(fixed.parent.parent.visible, !data.custom)
            if (data.custom) {
                compare(area.text, "What changed?")
                watch(editor, "customPromptEdited")
                area.forceActiveFocus()
                area.cursorPosition = area.length
                keyClick(Qt.Key_X)
                compare(spy.count, 1)
                compare(spy.signalArguments[0][0], "What changed?x")
                verify(area.parent.height >= 80)
            } else {
                compare(fixed.text, data.prompt)
            }
        }

        // A number out of range is refused, not turned into the nearest one.
        function test_hourRefusesOutOfRange() {
            const editor = makeEditor({ hour: 7, minute: 5 })
            const hour = findChild(editor, "hourBox")
            watch(editor, "timeEdited")
            hour.forceActiveFocus()
            hour.contentItem.selectAll()
            keyClick(Qt.Key_2)
            keyClick(Qt.Key_5)
            keyClick(Qt.Key_Return)
            compare(hour.value, 7)
            compare(hour.displayText, "07")
            verify(spy.count === 0 || spy.signalArguments[spy.count - 1][0] === 7, "no 23 for 25")
            hour.contentItem.selectAll()
            keyClick(Qt.Key_2)
            keyClick(Qt.Key_2)
            keyClick(Qt.Key_Return)
            compare(hour.value, 22)
            compare(spy.signalArguments[spy.count - 1][0], 22)
        }

        // On a 12-hour clock: hours 1-12 and AM/PM, reported as 0-23.
        function test_twelveHourClock_data() {
            return [
                { tag: "midnight", hour: 0, shown: "12", meridiem: "am", toPm: 12 },
                { tag: "morning", hour: 9, shown: "09", meridiem: "am", up: 10, toPm: 22 },
                { tag: "noon", hour: 12, shown: "12", meridiem: "pm" },
                { tag: "evening", hour: 18, shown: "06", meridiem: "pm", up: 19, toPm: 18 },
            ]
        }
        function test_twelveHourClock(data) {
            const editor = makeEditor({ hour: data.hour, minute: 30, twelveHourClock: true,
                                        meridiems: [{ value: "am", title: "AM" }, { value: "pm", title: "PM" }] })
            const hour = findChild(editor, "hourBox"), picker = findChild(editor, "meridiemPicker")
            verify(picker.visible)
            compare(hour.displayText, data.shown)
            compare(picker.value, data.meridiem)
            watch(editor, "timeEdited")
            hour.forceActiveFocus()
            keyClick(Qt.Key_Up)
            if (data.shown === "12") {
                compare(spy.count, 0, "12 is the top")
            } else {
                compare(spy.signalArguments[0][0], data.up)
                compare(spy.signalArguments[0][1], 30)
            }
            spy.clear()
            mouseClick(findChild(picker, "segment_pm"))
            if (data.meridiem === "pm")
                compare(spy.count, 0)
            else
                compare(spy.signalArguments[0][0], data.toPm)
        }

        function test_fields() {
            const editor = makeEditor({ hour: 7, minute: 5, isEnabled: false })
            const hour = findChild(editor, "hourBox"), minute = findChild(editor, "minuteBox")
            compare(hour.displayText, "07")
            compare(minute.displayText, "05")
            watch(editor, "timeEdited")
            hour.forceActiveFocus()
            keyClick(Qt.Key_Up)
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], 8)
            compare(spy.signalArguments[0][1], 5)
            minute.forceActiveFocus()
            keyClick(Qt.Key_Down)
            compare(spy.signalArguments[1][0], 8)
            compare(spy.signalArguments[1][1], 4)

            watch(editor, "nameEdited")
            const name = findChild(editor, "nameField")
            name.forceActiveFocus()
            name.cursorPosition = 0
            keyClick(Qt.Key_Space)
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], " Morning Brief", "untrimmed")

            const enabled = findChild(editor, "enabledSwitch")
            verify(!enabled.checked)
            watch(editor, "isEnabledToggled")
            mouseClick(enabled)
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], true)
        }
    }
}
