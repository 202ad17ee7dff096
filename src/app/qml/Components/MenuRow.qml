import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A menu item in the theme's colours, with an optional checkmark and the
// shortcut it answers to, shown on the right.
MenuItem {
    id: item

    property bool marked: false
    property string shortcutText

    implicitHeight: 24
    horizontalPadding: 8

    contentItem: RowLayout {
        spacing: 6
        Icon {
            symbol: "checkmark"
            size: 11
            color: item.highlighted ? Theme.accentText : Theme.text
            opacity: item.marked ? 1 : 0
        }
        Text {
            Layout.fillWidth: true
            text: item.text
            elide: Text.ElideRight
            color: item.highlighted ? Theme.accentText : Theme.text
            font.pixelSize: Theme.bodySize
        }
        Text {
            visible: item.shortcutText.length > 0
            Layout.leftMargin: 12
            text: item.shortcutText
            color: item.highlighted ? Theme.accentText : Theme.secondaryText
            font.pixelSize: Theme.bodySize
        }
    }

    background: Rectangle {
        implicitWidth: 120
        radius: 4
        color: item.highlighted ? Theme.accent : "transparent"
    }
}
