import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vantorel.Components

// The sheet that adds or edits a routine. It shows the editor's state and
// reports each change; the controller keeps the state, decides `canSave` and
// saves. Escape cancels, Return saves.
Item {
    id: editor

    property bool adding: true
    property string name
    property bool isEnabled: true
    // "daily" or "weekly"; `cadences` lists [{value, title}]
    property string cadence: "daily"
    property var cadences: []
    // 1 = Sunday … 7 = Saturday; `weekdays` lists [{value, title}], Sunday first
    property int weekday: 2
    property var weekdays: {
        const days = []
        for (let i = 0; i < 7; ++i)
            days.push({ value: String(i + 1), title: Qt.locale().dayName(i, Locale.LongFormat) })
        return days
    }
    property int hour: 9                   // 0-23
    property int minute: 0
    // On a 12-hour clock the hour field runs 1-12 beside an AM/PM choice;
    // `meridiems` lists [{value: "am" or "pm", title}]
    property bool twelveHourClock: false
    property var meridiems: []
    readonly property bool _pm: hour >= 12
    function _hour24(shown, pm) { return twelveHourClock ? shown % 12 + (pm ? 12 : 0) : shown }
    // [{value, title}] with the project's id and name; empty disables the picker
    property var projects: []
    property string projectId
    // [{value, title, prompt}] in order; "custom" takes the prompt typed here
    property var presets: []
    property string preset: "morningBrief"
    property string customPrompt
    property bool canSave: false

    signal nameEdited(string name)
    signal isEnabledToggled(bool checked)
    signal cadenceChosen(string cadence)
    signal weekdayChosen(int weekday)
    signal timeEdited(int hour, int minute)
    signal projectChosen(string projectId)
    signal presetChosen(string preset)
    signal customPromptEdited(string prompt)
    signal saveRequested()
    signal cancelRequested()

    readonly property bool weekly: cadence === "weekly"
    readonly property bool custom: preset === "custom"
    readonly property string presetPrompt: {
        const list = presets || []
        for (let i = 0; i < list.length; ++i) {
            if (String(list[i].value) === preset)
                return list[i].prompt ? String(list[i].prompt) : ""
        }
        return ""
    }

    function focusFirst() { nameField.forceActiveFocus(Qt.TabFocusReason) }

    implicitWidth: 480
    implicitHeight: 540

    Keys.onEscapePressed: cancelRequested()
    Keys.onReturnPressed: if (canSave) saveRequested()
    Keys.onEnterPressed: if (canSave) saveRequested()

    Rectangle {
        anchors.fill: parent
        color: Theme.window
    }

    SettingsScrollPane {
        id: form
        objectName: "form"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: buttonsRule.top
        spacing: 14

        FormSection {
            FormRow {
                label: "Name"
                FormTextField {
                    id: nameField
                    objectName: "nameField"
                    Layout.preferredWidth: 240
                    text: editor.name
                    Accessible.name: "Name"
                    onTextEdited: editor.nameEdited(text)
                }
            }
            FormRow {
                label: "Enabled"
                ToggleSwitch {
                    objectName: "enabledSwitch"
                    text: "Enabled"
                    isOn: editor.isEnabled
                    onFlipped: value => editor.isEnabledToggled(value)
                }
            }
        }

        FormSection {
            title: "Schedule"
            FormRow {
                label: "Cadence"
                ChoicePicker {
                    objectName: "cadencePicker"
                    label: "Cadence"
                    options: editor.cadences
                    value: editor.cadence
                    onChosen: value => editor.cadenceChosen(value)
                }
            }
            FormRow {
                objectName: "dayRow"
                visible: editor.weekly
                label: "Day"
                ChoicePicker {
                    objectName: "dayPicker"
                    label: "Day"
                    options: editor.weekdays
                    value: String(editor.weekday)
                    onChosen: value => editor.weekdayChosen(parseInt(value, 10))
                }
            }
            FormRow {
                label: "Time"
                NumberSpinBox {
                    id: hourBox
                    objectName: "hourBox"
                    from: editor.twelveHourClock ? 1 : 0
                    to: editor.twelveHourClock ? 12 : 23
                    value: editor.twelveHourClock ? (editor.hour % 12 === 0 ? 12 : editor.hour % 12) : editor.hour
                    Accessible.name: "Hour"
                    onValueModified: editor.timeEdited(editor._hour24(value, editor._pm), minuteBox.value)
                }
                Text {
                    text: ":"
                    color: Theme.text
                    font.pixelSize: Theme.bodySize
                    Accessible.ignored: true
                }
                NumberSpinBox {
                    id: minuteBox
                    objectName: "minuteBox"
                    from: 0
                    to: 59
                    value: editor.minute
                    Accessible.name: "Minute"
                    onValueModified: editor.timeEdited(editor._hour24(hourBox.value, editor._pm), value)
                }
                SegmentedPicker {
                    objectName: "meridiemPicker"
                    visible: editor.twelveHourClock
                    label: "AM or PM"
                    options: editor.meridiems
                    value: editor._pm ? "pm" : "am"
                    onChosen: value => editor.timeEdited(editor._hour24(hourBox.value, value === "pm"), minuteBox.value)
                }
            }
        }

        FormSection {
            title: "Project"
            FormRow {
                label: "Project"
                ChoicePicker {
                    objectName: "projectPicker"
                    Layout.preferredWidth: Math.max(implicitWidth, 120)
                    Layout.maximumWidth: 260
                    label: "Project"
                    enabled: editor.projects && editor.projects.length > 0
                    options: editor.projects
                    value: editor.projectId
                    onChosen: value => editor.projectChosen(value)
                }
            }
        }

        FormSection {
            title: "Prompt"
            FormRow {
                label: "Preset"
                ChoicePicker {
                    objectName: "presetPicker"
                    label: "Preset"
                    options: editor.presets
                    value: editor.preset
                    onChosen: value => editor.presetChosen(value)
                }
            }
            FormRow {
                visible: editor.custom
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: Math.max(80, promptArea.implicitHeight)
                    radius: 5
                    color: Theme.fieldFill
                    border.width: promptArea.activeFocus ? 1.5 : 0
                    border.color: Theme.accent

                    TextArea {
                        id: promptArea
                        objectName: "customPrompt"
                        anchors.fill: parent
                        padding: 6
                        wrapMode: TextEdit.Wrap
                        text: editor.customPrompt
                        color: Theme.text
                        selectionColor: Theme.selection
                        selectedTextColor: Theme.text
                        selectByMouse: true
                        font.pixelSize: Theme.bodySize - 1
                        background: null
                        Accessible.name: "Custom prompt"
                        // Tab moves on; it is not typed into the prompt
                        KeyNavigation.priority: KeyNavigation.BeforeItem
                        Keys.onTabPressed: event => { nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason) }
                        Keys.onBacktabPressed: event => { nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason) }
                        onTextChanged: if (text !== editor.customPrompt) editor.customPromptEdited(text)
                    }
                }
            }
            FormRow {
                visible: !editor.custom && editor.presetPrompt.length > 0
                Text {
                    objectName: "presetPrompt"
                    Layout.fillWidth: true
                    text: editor.presetPrompt
                    wrapMode: Text.Wrap
                    color: Theme.secondaryText
                    font.pixelSize: Theme.captionSize + 1
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }

    // The rule over the button row, the row's margin below it.
    Rectangle {
        id: buttonsRule
        anchors.bottom: buttons.top
        anchors.bottomMargin: 12
        width: parent.width
        height: 1
        color: Theme.withAlpha(Theme.separator, 0.7)
    }

    RowLayout {
        id: buttons
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 12
        spacing: 8

        Item { Layout.fillWidth: true }
        SmallButton {
            objectName: "cancelButton"
            text: "Cancel"
            Accessible.name: text
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: editor.cancelRequested()
        }
        SmallButton {
            objectName: "saveButton"
            prominent: true
            text: editor.adding ? "Add" : "Save"
            enabled: editor.canSave
            Accessible.name: text
            onClicked: editor.saveRequested()
        }
    }
}
