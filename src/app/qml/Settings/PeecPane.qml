import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vantorel.Components

// The "Peec AI" pane: the connection, the server's tools with a policy
// picker each, the projects. It shows what it is given and reports what the
// user asks for.
//
// Tool models (readOnlyTools, writeTools): a list model or an array of maps
// with the roles name, title (may be empty), description, policy ("allow",
// "ask" or "block"), in the server's order. Project model: name, projectId,
// status.
SettingsScrollPane {
    id: pane

    property bool connected: false
    property bool connecting: false        // waiting for the sign-in in the browser
    property string authError              // the last sign-in failure; empty hides it
    property bool loading: false           // a tool or project refresh is running
    property string mcpError               // the last refresh failure; empty hides it
    property var readOnlyTools: []
    property var writeTools: []
    property var projects: []
    property var policies: [
        { value: "allow", title: "Always allow", symbol: "checkmark.circle" },
        { value: "ask", title: "Needs approval", symbol: "hand.raised" },
        { value: "block", title: "Blocked", symbol: "nosign" }
    ]

    signal connectRequested()
    signal cancelRequested()
    signal disconnectRequested()
    signal refreshToolsRequested()
    signal refreshProjectsRequested()
    signal policyChosen(string tool, string policy)
    // Every time the pane comes into view (load what is missing); the
    // window's content emits it, as only it knows when the pane is shown
    signal appeared()
    signal disappeared()

    readonly property int readOnlyCount: readOnlyRepeater.count
    readonly property int writeCount: writeRepeater.count
    readonly property int toolCount: readOnlyCount + writeCount
    readonly property int projectCount: projectRepeater.count

    function _entry(model) {
        return typeof model.modelData === "object" && model.modelData !== null ? model.modelData : model
    }
    function _text(value) {
        return value === undefined || value === null ? "" : String(value)
    }

    FormSection {
        title: "Connection"
        FormRow {
            Rectangle {
                objectName: "connectionDot"
                implicitWidth: 8
                implicitHeight: 8
                radius: 4
                color: pane.connected ? Theme.connected : Theme.secondaryText
                Accessible.ignored: true
            }
            Text {
                objectName: "connectionText"
                text: pane.connected ? "Connected" : "Not connected"
                color: pane.connected ? Theme.text : Theme.secondaryText
                font.pixelSize: Theme.bodySize
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item { Layout.fillWidth: true }
            DestructiveButton {
                objectName: "disconnectButton"
                visible: pane.connected
                text: "Disconnect"
                Accessible.name: text
                onClicked: pane.disconnectRequested()
            }
            SmallButton {
                id: connectButton
                objectName: "connectButton"
                visible: !pane.connected
                enabled: !pane.connecting
                prominent: !pane.connecting
                opacity: pane.connecting ? 0.75 : 1
                text: pane.connecting ? "Connecting…" : "Connect to Peec AI"
                Accessible.name: text
                onClicked: pane.connectRequested()
                contentItem: Row {
                    spacing: 6
                    Spinner {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: pane.connecting
                        running: visible
                        size: 11
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: connectButton.text
                        color: connectButton.prominent ? Theme.accentText : Theme.text
                        font.pixelSize: Theme.smallSize
                        font.weight: connectButton.prominent ? Font.DemiBold : Font.Normal
                    }
                }
            }
            SmallButton {
                objectName: "cancelButton"
                visible: !pane.connected && pane.connecting
                text: "Cancel"
                Accessible.name: "Cancel sign-in"
                onClicked: pane.cancelRequested()
            }
        }
        FormRow {
            visible: pane.authError.length > 0
            SelectableText {
                objectName: "authError"
                Layout.fillWidth: true
                text: pane.authError
                color: Theme.down
                font.pixelSize: Theme.captionSize
            }
        }
    }

    FormSection {
        FormRow {
            Text {
                text: "Tools"
                color: Theme.text
                font.pixelSize: Theme.bodySize
                font.weight: Font.DemiBold
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Item { Layout.fillWidth: true }
            Spinner {
                objectName: "toolsSpinner"
                visible: pane.loading
                running: visible
                size: 14
                Accessible.role: Accessible.Animation
                Accessible.name: "Loading"
            }
            SmallButton {
                objectName: "toolsButton"
                visible: !pane.loading
                enabled: pane.connected
                text: pane.toolCount === 0 ? "Load" : "Refresh"
                Accessible.name: text + " tools"
                onClicked: pane.refreshToolsRequested()
            }
        }
        FormRow {
            visible: pane.mcpError.length > 0 || (pane.toolCount === 0 && !pane.loading)
            SelectableText {
                objectName: "mcpError"
                visible: pane.mcpError.length > 0
                Layout.fillWidth: true
                text: pane.mcpError
                color: Theme.down
                font.pixelSize: Theme.captionSize
            }
            Text {
                objectName: "toolsHint"
                visible: pane.mcpError.length === 0
                Layout.fillWidth: true
                text: pane.connected ? "Click Load to fetch tools." : "Connect to Peec AI first."
                wrapMode: Text.Wrap
                color: Theme.secondaryText
                font.pixelSize: Theme.captionSize
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        FormRow {
            objectName: "readOnlyRow"
            visible: pane.mcpError.length === 0 && pane.readOnlyCount > 0
            DisclosureGroup {
                id: readOnlyGroup
                objectName: "readOnlyGroup"
                title: "Read-only tools"
                badgeText: String(pane.readOnlyCount)
                Repeater {
                    id: readOnlyRepeater
                    model: pane.readOnlyTools
                    delegate: ToolRow {
                        required property var model
                        readonly property var entry: pane._entry(model)
                        name: pane._text(entry.name)
                        title: pane._text(entry.title)
                        description: pane._text(entry.description)
                        policy: pane._text(entry.policy)
                        policies: pane.policies
                        onPolicyChosen: (tool, policy) => pane.policyChosen(tool, policy)
                    }
                }
            }
        }
        FormRow {
            objectName: "writeRow"
            visible: pane.mcpError.length === 0 && pane.writeCount > 0
            DisclosureGroup {
                id: writeGroup
                objectName: "writeGroup"
                title: "Write/delete tools"
                badgeText: String(pane.writeCount)
                Repeater {
                    id: writeRepeater
                    model: pane.writeTools
                    delegate: ToolRow {
                        required property var model
                        readonly property var entry: pane._entry(model)
                        name: pane._text(entry.name)
                        title: pane._text(entry.title)
                        description: pane._text(entry.description)
                        policy: pane._text(entry.policy)
                        policies: pane.policies
                        onPolicyChosen: (tool, policy) => pane.policyChosen(tool, policy)
                    }
                }
            }
        }
    }

    FormSection {
        FormRow {
            Text {
                text: "Projects"
                color: Theme.text
                font.pixelSize: Theme.bodySize
                font.weight: Font.DemiBold
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Item { Layout.fillWidth: true }
            SmallButton {
                objectName: "projectsButton"
                enabled: pane.connected && !pane.loading
                text: pane.projectCount === 0 ? "Load" : "Refresh"
                Accessible.name: text + " projects"
                onClicked: pane.refreshProjectsRequested()
            }
        }
        FormRow {
            visible: pane.projectCount === 0
            Text {
                objectName: "projectsHint"
                Layout.fillWidth: true
                text: pane.connected ? "Click Load to fetch projects." : "Connect to Peec AI first."
                wrapMode: Text.Wrap
                color: Theme.secondaryText
                font.pixelSize: Theme.captionSize
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        FormRow {
            visible: pane.projectCount > 0
            DisclosureGroup {
                id: projectGroup
                objectName: "projectGroup"
                title: "Active projects"
                badgeText: String(pane.projectCount)
                bodySpacing: 8
                Repeater {
                    id: projectRepeater
                    model: pane.projects
                    delegate: ProjectRow {
                        required property var model
                        readonly property var entry: pane._entry(model)
                        name: pane._text(entry.name)
                        projectId: pane._text(entry.projectId)
                        status: pane._text(entry.status)
                    }
                }
            }
        }
    }

    Text {
        objectName: "caption"
        Layout.fillWidth: true
        Layout.leftMargin: 4
        Layout.rightMargin: 4
        text: "Vantorel connects to Peec AI over MCP using OAuth 2.0. Reports and chat context stay in your Peec AI account; only your questions are sent to Peec AI's MCP endpoint."
        wrapMode: Text.Wrap
        color: Theme.secondaryText
        font.pixelSize: Theme.captionSize
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
