import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vantorel.Components

// The "General" pane: theme, launch at login, the language-model provider
// with its model and key (or the local model server), whether a question
// carries the conversation before it, and clearing the chat history. It shows what it is given and reports what the user asks for; the
// controller decides and answers through the properties.
SettingsScrollPane {
    id: pane

    // "system", "light" or "dark"
    property string theme: "system"
    property var themes: [
        { value: "system", title: "System" },
        { value: "light", title: "Light" },
        { value: "dark", title: "Dark" }
    ]
    // The tray icon's shade: "automatic", "light" or "dark"
    property string trayIcon: "automatic"
    property var trayIcons: [
        { value: "automatic", title: "Automatic" },
        { value: "light", title: "Light" },
        { value: "dark", title: "Dark" }
    ]
    property bool launchAtLogin: false
    property string shortcutText
    property bool chatContext: true
    // The error line under the first section (launch at login, clearing history); empty hides it
    property string errorText

    // [{value, title}] in order; `provider` is the chosen raw value
    property var providers: []
    property string provider
    // [{value, title}] in order; `model` is the chosen raw value
    property var models: []
    property string model

    // The key as stored when the pane was built; the field keeps what is typed
    property string apiKey
    // "idle", "verifying", "valid" or "invalid" (with keyMessage)
    property string keyStatus: "idle"
    property string keyMessage

    // The local model server (the on-device provider)
    property string localEndpoint
    property string localEndpointPlaceholder: "http://127.0.0.1:11434/v1"
    property string localModel
    property string localModelPlaceholder
    property string localAvailability     // what the last probe found, as the controller words it
    property bool localAvailable: false
    property bool localChecking: false

    signal themeSelected(string theme)
    signal trayIconSelected(string shade)
    signal launchAtLoginToggled(bool checked)
    signal chatContextToggled(bool checked)
    signal providerSelected(string provider)
    signal modelSelected(string model)
    signal apiKeyEdited(string key)
    signal saveAndVerify(string key)
    signal localEndpointEdited(string endpoint)
    signal localModelEdited(string model)
    signal clearHistoryConfirmed()

    readonly property bool showsAnthropic: provider === "anthropic"
    readonly property bool showsLocal: provider === "apple"
    readonly property alias keyField: keyField
    readonly property alias clearDialog: clearDialog

    FormSection {
        FormRow {
            label: "Theme"
            SegmentedPicker {
                objectName: "themePicker"
                label: "Theme"
                options: pane.themes
                value: pane.theme
                onChosen: value => pane.themeSelected(value)
            }
        }
        FormRow {
            label: "Tray Icon"
            SegmentedPicker {
                objectName: "trayIconPicker"
                label: "Tray Icon"
                options: pane.trayIcons
                value: pane.trayIcon
                onChosen: value => pane.trayIconSelected(value)
            }
        }
        FormRow {
            label: "Launch at Login"
            ToggleSwitch {
                objectName: "launchAtLoginSwitch"
                text: "Launch at Login"
                isOn: pane.launchAtLogin
                onFlipped: value => pane.launchAtLoginToggled(value)
            }
        }
        FormRow {
            label: "Keyboard Shortcut"
            Text {
                objectName: "shortcutText"
                Layout.fillWidth: true
                // A long explanation wraps beside the label instead of running past the row.
                Layout.maximumWidth: 280
                text: pane.shortcutText
                wrapMode: Text.Wrap
                color: Theme.secondaryText
                font.pixelSize: Theme.smallSize
                Accessible.role: Accessible.StaticText
                Accessible.name: "Keyboard Shortcut: " + text
            }
        }
    }

    Text {
        objectName: "errorLine"
        visible: pane.errorText.length > 0
        Layout.fillWidth: true
        Layout.leftMargin: 4
        Layout.topMargin: -6
        text: pane.errorText
        wrapMode: Text.Wrap
        color: Theme.down
        font.pixelSize: Theme.captionSize
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }

    FormSection {
        title: "LLM Provider"
        FormRow {
            label: "Provider"
            ChoicePicker {
                objectName: "providerPicker"
                Layout.maximumWidth: 240
                label: "Provider"
                options: pane.providers
                value: pane.provider
                onChosen: value => pane.providerSelected(value)
            }
        }

        // The cloud provider
        FormRow {
            visible: pane.showsAnthropic
            label: "Model"
            ChoicePicker {
                objectName: "modelPicker"
                Layout.maximumWidth: 240
                label: "Model"
                options: pane.models
                value: pane.model
                onChosen: value => pane.modelSelected(value)
            }
        }
        FormRow {
            visible: pane.showsAnthropic
            label: "Anthropic API key"
            SecretField {
                id: keyField
                objectName: "keyField"
                Layout.preferredWidth: 220
                placeholderText: "sk-ant-…"
                secret: pane.apiKey
                Accessible.name: "Anthropic API key"
                onTextEdited: pane.apiKeyEdited(secret)
                onAccepted: if (verifyButton.enabled) verifyButton.clicked()
            }
        }
        FormRow {
            visible: pane.showsAnthropic
            SmallButton {
                id: verifyButton
                objectName: "verifyButton"
                text: "Save & verify"
                enabled: keyField.secret.length > 0 && pane.keyStatus !== "verifying"
                Accessible.name: text
                onClicked: pane.saveAndVerify(keyField.secret)
            }
            Item {
                objectName: "keyStatus"
                Layout.fillWidth: true
                implicitHeight: Math.max(verifying.implicitHeight, valid.implicitHeight, invalid.implicitHeight)

                Row {
                    id: verifying
                    objectName: "verifying"
                    visible: pane.keyStatus === "verifying"
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    Spinner {
                        anchors.verticalCenter: parent.verticalCenter
                        size: 11
                        running: verifying.visible
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Verifying…"
                        color: Theme.secondaryText
                        font.pixelSize: Theme.captionSize
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                StatusLabel {
                    id: valid
                    objectName: "valid"
                    visible: pane.keyStatus === "valid"
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "checkmark.circle.fill"
                    text: "Connected"
                    color: Theme.up
                    fontSize: Theme.captionSize
                }
                StatusLabel {
                    id: invalid
                    objectName: "invalid"
                    visible: pane.keyStatus === "invalid"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    symbol: "xmark.circle.fill"
                    text: pane.keyMessage
                    color: Theme.down
                    fontSize: Theme.captionSize
                    maximumLineCount: 2
                }
            }
        }
        FormRow {
            visible: pane.showsAnthropic
            Text {
                objectName: "keyCaption"
                Layout.fillWidth: true
                text: "Your key is kept in the system keyring and sent only to the Anthropic API host. "
                      + "Peec MCP access is passed through natively via Anthropic's mcp_servers parameter."
                wrapMode: Text.Wrap
                color: Theme.secondaryText
                font.pixelSize: Theme.captionSize
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        // The local model server
        FormRow {
            visible: pane.showsLocal
            label: "Local server"
            FormTextField {
                objectName: "localEndpointField"
                Layout.preferredWidth: 220
                text: pane.localEndpoint
                placeholderText: pane.localEndpointPlaceholder
                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                Accessible.name: "Local server"
                onEditingFinished: if (text !== pane.localEndpoint) pane.localEndpointEdited(text)
            }
        }
        FormRow {
            visible: pane.showsLocal
            label: "Model name"
            FormTextField {
                objectName: "localModelField"
                Layout.preferredWidth: 220
                text: pane.localModel
                placeholderText: pane.localModelPlaceholder
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                Accessible.name: "Model name"
                onEditingFinished: if (text !== pane.localModel) pane.localModelEdited(text)
            }
        }
        FormRow {
            visible: pane.showsLocal && (pane.localAvailability.length > 0 || pane.localChecking)
            Spinner {
                objectName: "localChecking"
                visible: pane.localChecking
                size: 11
                running: visible
            }
            StatusLabel {
                objectName: "localAvailability"
                Layout.fillWidth: true
                visible: pane.localAvailability.length > 0
                symbol: pane.localChecking ? "" : pane.localAvailable ? "checkmark.circle.fill" : "exclamationmark.circle.fill"
                text: pane.localAvailability
                color: pane.localChecking ? Theme.secondaryText : pane.localAvailable ? Theme.up : Theme.orange
                fontSize: Theme.captionSize
                maximumLineCount: 3
            }
        }
    }

    FormSection {
        title: "Chat History"
        FormRow {
            label: "Send Earlier Messages"
            ToggleSwitch {
                objectName: "chatContextSwitch"
                text: "Send Earlier Messages"
                isOn: pane.chatContext
                onFlipped: value => pane.chatContextToggled(value)
            }
        }
        FormRow {
            DestructiveButton {
                objectName: "clearHistoryButton"
                text: "Clear all chat history…"
                Accessible.name: text
                onClicked: clearDialog.open()
            }
            Item { Layout.fillWidth: true }
        }
    }

    ConfirmDialog {
        id: clearDialog
        objectName: "clearDialog"
        title: "Delete all chat history?"
        message: "Removes every chat thread across all projects. Cannot be undone."
        confirmText: "Delete"
        onConfirmed: pane.clearHistoryConfirmed()
    }
}
