import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vantorel.Components

// One choice of a ChoicePicker's menu: a checkmark on the chosen one, an
// optional symbol, the title.
MenuItem {
    id: item

    property bool marked: false
    property string symbol

    implicitHeight: 24
    horizontalPadding: 8
    Accessible.role: Accessible.MenuItem
    Accessible.name: text
    Accessible.checkable: true
    Accessible.checked: marked

    contentItem: RowLayout {
        spacing: 6
        Icon {
            symbol: "checkmark"
            size: 11
            color: item.highlighted ? Theme.accentText : Theme.text
            opacity: item.marked ? 1 : 0
        }
        Icon {
            visible: item.symbol.length > 0
            symbol: item.symbol
            size: 13
            color: item.highlighted ? Theme.accentText : Theme.text
        }
        Text {
            Layout.fillWidth: true
            text: item.text
            elide: Text.ElideRight
            color: item.highlighted ? Theme.accentText : Theme.text
            font.pixelSize: Theme.bodySize
        }
    }

    background: Rectangle {
        implicitWidth: 120
        radius: 4
        color: item.highlighted ? Theme.accent : "transparent"
    }
}
