import QtQuick
import QtQuick.Layouts
import Vantorel.Components

// Asks the user to allow or deny one pending tool call.
Rectangle {
    id: banner

    property string message
    property string toolName

    signal allowed()
    signal denied()

    implicitWidth: 336
    implicitHeight: layout.implicitHeight + 2 * 8
    radius: 8
    color: Theme.withAlpha(Theme.orange, 0.1)
    border.width: 1
    border.color: Theme.withAlpha(Theme.orange, 0.3)

    Accessible.role: Accessible.AlertMessage
    Accessible.name: message
    Accessible.description: toolName

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.margins: 8
        spacing: 8

        Icon {
            symbol: "hand.raised.fill"
            size: 16
            color: Theme.orange
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                objectName: "message"
                Layout.fillWidth: true
                text: banner.message
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                color: Theme.text
                font.pixelSize: Theme.smallSize
            }
            Text {
                objectName: "toolName"
                Layout.fillWidth: true
                text: banner.toolName
                elide: Text.ElideRight
                color: Theme.secondaryText
                font.family: Theme.monoFamily
                font.pixelSize: Theme.captionSize
            }
        }
        SmallButton {
            objectName: "denyButton"
            text: "Deny"
            onClicked: banner.denied()
        }
        SmallButton {
            objectName: "allowButton"
            text: "Allow"
            prominent: true
            onClicked: banner.allowed()
        }
    }
}
