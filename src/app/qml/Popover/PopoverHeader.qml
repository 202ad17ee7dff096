import QtQuick
import QtQuick.Layouts
import Vantorel.Components

// Header row: project picker, connection state, settings menu.
RowLayout {
    id: header

    property var projectNames: []          // in list order; the picker hides when empty
    property string projectName            // the label, as the controller resolved it
    property int checkedIndex: -1          // the selected project's row, -1 when none matches
    // As the controller words them: "connected", "connecting" or
    // "disconnected"; the text; whether the text is the sign-in button
    property string connectionState: "disconnected"
    property string connectionText: "Click to connect"
    property bool connectOffered: true
    // Off when the window defines the same shortcuts itself
    property bool shortcutsEnabled: true

    signal projectSelected(int index)
    signal connectRequested()
    signal settingsRequested()
    signal quitRequested()

    spacing: 8

    ButtonBase {
        id: picker
        objectName: "projectPicker"
        visible: header.projectNames && header.projectNames.length > 0
        // Gives way to the connection state when space runs short
        Layout.fillWidth: true
        Layout.maximumWidth: implicitWidth
        padding: 2
        text: header.projectName
        Accessible.role: Accessible.ButtonMenu
        Accessible.name: header.projectName
        onClicked: projectMenu.opened ? projectMenu.close() : projectMenu.popup(picker, 0, picker.height + 2)

        contentItem: RowLayout {
            spacing: 4
            Icon {
                symbol: "folder"
                size: 12
                color: Theme.secondaryText
            }
            Text {
                Layout.fillWidth: true
                text: header.projectName
                elide: Text.ElideRight
                color: Theme.secondaryText
                font.pixelSize: Theme.smallSize
            }
            Icon {
                symbol: "chevron.down"
                size: 9
                color: Theme.secondaryText
            }
        }
        background: Rectangle {
            radius: 4
            color: picker.hovered || projectMenu.opened ? Theme.withAlpha(Theme.secondaryFill, 0.1) : "transparent"
            border.width: picker.visualFocus ? 1 : 0
            border.color: Theme.accent
        }

        ThemedMenu {
            id: projectMenu
            objectName: "projectMenu"
            Instantiator {
                model: header.projectNames
                delegate: MenuRow {
                    required property int index
                    required property var modelData
                    text: String(modelData)
                    checkable: true
                    marked: index === header.checkedIndex
                    onTriggered: header.projectSelected(index)
                }
                onObjectAdded: (index, object) => projectMenu.insertItem(index, object)
                onObjectRemoved: (index, object) => projectMenu.removeItem(object)
            }
        }
    }

    Item { Layout.fillWidth: true }

    Row {
        id: connection
        objectName: "connection"
        spacing: 4

        Rectangle {
            objectName: "connectionDot"
            anchors.verticalCenter: parent.verticalCenter
            width: 7
            height: 7
            radius: 3.5
            color: Theme[header.connectionState]
            Accessible.ignored: true
        }
        Text {
            objectName: "connectionText"
            anchors.verticalCenter: parent.verticalCenter
            visible: !header.connectOffered
            text: header.connectionText
            color: Theme.secondaryText
            font.pixelSize: Theme.smallSize
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        PlainButton {
            objectName: "connectButton"
            anchors.verticalCenter: parent.verticalCenter
            visible: header.connectOffered
            text: header.connectionText
            padding: 1
            horizontalPadding: 2
            onClicked: header.connectRequested()
        }
    }

    PlainButton {
        id: gear
        objectName: "settingsButton"
        symbol: "gearshape"
        symbolSize: 14
        padding: 2
        Accessible.role: Accessible.ButtonMenu
        Accessible.name: "Settings"
        onClicked: settingsMenu.opened ? settingsMenu.close()
                                       : settingsMenu.popup(gear, gear.width - settingsMenu.width, gear.height + 2)

        ThemedMenu {
            id: settingsMenu
            objectName: "settingsMenu"
            MenuRow {
                objectName: "settingsItem"
                text: "Settings…"
                shortcutText: "Ctrl+,"
                onTriggered: header.settingsRequested()
            }
            ThemedMenuSeparator {}
            MenuRow {
                objectName: "quitItem"
                text: "Quit Vantorel"
                shortcutText: "Ctrl+Q"
                onTriggered: header.quitRequested()
            }
        }
    }

    Shortcut {
        enabled: header.shortcutsEnabled
        sequences: ["Ctrl+,"]
        onActivated: header.settingsRequested()
    }
    Shortcut {
        enabled: header.shortcutsEnabled
        sequences: ["Ctrl+Q"]
        onActivated: header.quitRequested()
    }
}
