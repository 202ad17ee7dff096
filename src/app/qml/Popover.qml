import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The popover window: frameless, beside the tray icon, hidden when it loses focus.
Window {
    id: popover
    objectName: "popover"
    title: "Vantorel"
    width: 360
    height: 320
    flags: Qt.FramelessWindowHint | Qt.Tool | Qt.WindowStaysOnTopHint
    color: palette.window

    onActiveChanged: if (!active && visible) shell.hidePopover()

    Shortcut { sequence: "Escape"; onActivated: shell.hidePopover() }
    Shortcut { sequences: ["Ctrl+,"]; context: Qt.ApplicationShortcut; onActivated: shell.showSettings() }
    Shortcut { sequence: "Ctrl+Q"; context: Qt.ApplicationShortcut; onActivated: shell.quit() }

    Rectangle {
        anchors.fill: parent
        color: "transparent"
        border.color: palette.mid
        border.width: 1
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        Label {
            text: "Vantorel"
            font.bold: true
            font.pixelSize: 15
        }
        Label {
            Layout.fillWidth: true
            Layout.fillHeight: true
            wrapMode: Text.WordWrap
            color: palette.placeholderText
            text: "Your Peec AI project's visibility, share of voice and sentiment will appear here."
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                objectName: "settingsButton"
                text: "Settings…"
                flat: true
                onClicked: shell.showSettings()
            }
            Button {
                objectName: "quitButton"
                text: "Quit Vantorel"
                flat: true
                onClicked: shell.quit()
            }
        }
    }
}
