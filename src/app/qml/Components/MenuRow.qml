import QtQuick
import QtQuick.Layouts

// A menu item in the theme's colours, with an optional checkmark and the
// shortcut it answers to, shown on the right.
Item {
    id: item

    property string text
    property bool marked: false
    property string shortcutText
    // One of a set of choices, whether marked or not
    property bool checkable: false
    // Set by the menu: the row under the pointer or the keyboard
    property bool highlighted: false
    property ThemedMenu menu
    readonly property bool separator: false

    signal triggered()

    width: parent ? parent.width : implicitWidth
    implicitWidth: Math.max(120, row.implicitWidth + 2 * 8)
    implicitHeight: 24

    Accessible.role: Accessible.MenuItem
    Accessible.name: text
    Accessible.checkable: checkable || marked
    Accessible.checked: marked
    Accessible.onPressAction: if (menu) menu._trigger(item); else item.triggered()

    Rectangle {
        anchors.fill: parent
        radius: 4
        color: item.highlighted ? Theme.accent : "transparent"
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        // The text sits at the top of a 12-pixel band, as menus here always drew it
        anchors.topMargin: 6
        anchors.bottomMargin: 6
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

    HoverHandler {
        onHoveredChanged: {
            if (!item.menu)
                return
            const index = Array.prototype.indexOf.call(item.parent.children, item)
            if (hovered)
                item.menu.currentIndex = index
            else if (item.menu.currentIndex === index)
                item.menu.currentIndex = -1
        }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: item.menu ? item.menu._trigger(item) : item.triggered()
    }
}
