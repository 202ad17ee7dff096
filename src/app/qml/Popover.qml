import QtQuick
import QtQuick.Layouts
import Vantorel.Core
import Vantorel.Components
import Vantorel.Popover

// The popover window: frameless, beside the tray icon, hidden when it loses
// focus. Everything it shows comes formatted from PopoverState.
Window {
    id: popover
    objectName: "popover"
    title: "Vantorel"
    width: 360
    height: 320
    // A conversation needs room to be read: the popover grows while the chat
    // has messages. The shell sizes and places it, within the screen.
    // Taller when what it shows needs more (a notice above the rings).
    readonly property int preferredHeight: PopoverState.hasMessages
        ? 520 : Math.max(320, Math.ceil(content.implicitHeight) + 2 * content.anchors.margins)
    flags: Qt.FramelessWindowHint | Qt.Tool | Qt.WindowStaysOnTopHint
    color: Theme.window

    Binding { target: Theme; property: "dark"; value: ThemeController.dark }

    onVisibleChanged: {
        if (!visible) {
            // A focused field blinks its cursor even in a hidden window
            inputRow.field.focus = false
            PopoverState.hidden()
            return
        }
        PopoverState.shown()
        // Typing lands in the question at once
        inputRow.focusField()
    }
    onActiveChanged: if (!active && visible) Shell.hidePopover()

    Shortcut { sequence: "Escape"; onActivated: Shell.hidePopover() }

    Rectangle {
        anchors.fill: parent
        color: "transparent"
        border.color: Theme.separator
        border.width: 1
    }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10

        PopoverHeader {
            Layout.fillWidth: true
            projectNames: PopoverState.projectNames
            projectName: PopoverState.currentProjectName
            checkedIndex: PopoverState.checkedIndex
            connectionState: PopoverState.connectionState
            connectionText: PopoverState.connectionText
            connectOffered: PopoverState.connectOffered
            onProjectSelected: index => PopoverState.selectProjectAt(index)
            onConnectRequested: PopoverState.connectPeec()
            onSettingsRequested: Shell.showSettings()
            onQuitRequested: Shell.quit()
        }

        // Why it is not connected, e.g. after Peec AI ended the session
        Text {
            objectName: "connectionMessage"
            Layout.fillWidth: true
            visible: text.length > 0
            text: PopoverState.connectionMessage
            wrapMode: Text.Wrap
            color: Theme.secondaryText
            font.pixelSize: Theme.smallSize
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        // Where no panel shows the icon: how to come back, said once.
        Text {
            Layout.fillWidth: true
            visible: Shell.trayNotice.length > 0
            text: Shell.trayNotice
            wrapMode: Text.Wrap
            color: Theme.secondaryText
            font.pixelSize: Theme.footnoteSize
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Item { Layout.fillHeight: true; visible: !PopoverState.hasMessages }

        MetricRingRow {
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            compact: PopoverState.hasMessages
            placeholders: PopoverState.ringPlaceholders
            rings: PopoverState.rings
        }

        TopActionRow {
            Layout.fillWidth: true
            visible: PopoverState.hasTopAction
            title: PopoverState.topActionTitle
            scoreText: PopoverState.topActionScoreText
            generating: PopoverState.isGenerating
            onClicked: PopoverState.askAboutTopAction()
        }

        ChatView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: PopoverState.hasMessages
            model: PopoverState.messages
            status: PopoverState.status
            generating: PopoverState.isGenerating
            onClearRequested: PopoverState.clearChat()
            onLinkActivated: url => Qt.openUrlExternally(url)
        }

        Item { Layout.fillHeight: true; visible: !PopoverState.hasMessages }

        ApprovalBanner {
            Layout.fillWidth: true
            visible: PopoverState.hasPendingApproval
            message: PopoverState.approvalMessage
            toolName: PopoverState.approvalToolName
            onAllowed: PopoverState.resolveApproval(true)
            onDenied: PopoverState.resolveApproval(false)
        }

        ChipsRow {
            chips: PopoverState.chips
            chipsEnabled: PopoverState.chipsEnabled
            onChipActivated: index => PopoverState.sendChip(index)
        }

        InputRow {
            id: inputRow
            Layout.fillWidth: true
            text: PopoverState.prompt
            generating: PopoverState.isGenerating
            canStop: PopoverState.canStop
            canSend: PopoverState.canSend
            typewriterStopped: PopoverState.typewriterStopped
            onTypewriterStoppedChanged: if (typewriterStopped) PopoverState.typewriterStopped = true
            onTextEdited: value => PopoverState.prompt = value
            onSubmitted: PopoverState.send()
            onStopRequested: PopoverState.stop()
        }
    }
}
