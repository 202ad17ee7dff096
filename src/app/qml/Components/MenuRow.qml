import QtQuick
import QtQuick.Controls.Basic

// A menu item in the theme's colours, with an optional checkmark and the
// shortcut it answers to, shown on the right.
MenuItem {
    id: item

    property bool marked: false
    property string shortcutText

    implicitHeight: 24
    horizontalPadding: 8

    contentItem: Row {
        spacing: 6
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            symbol: "checkmark"
            size: 11
            color: item.highlighted ? Theme.accentText : Theme.text
            opacity: item.marked ? 1 : 0
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            width: item.availableWidth - 17 - (shortcut.visible ? shortcut.implicitWidth + 12 : 0)
            text: item.text
            elide: Text.ElideRight
            color: item.highlighted ? Theme.accentText : Theme.text
            font.pixelSize: Theme.bodySize
        }
        Text {
            id: shortcut
            anchors.verticalCenter: parent.verticalCenter
            visible: item.shortcutText.length > 0
            leftPadding: 12
            text: item.shortcutText
            color: item.highlighted ? Theme.accentText : Theme.secondaryText
            font.pixelSize: Theme.bodySize
        }
    }

    background: Rectangle {
        implicitWidth: 160
        radius: 4
        color: item.highlighted ? Theme.accent : "transparent"
    }
}
