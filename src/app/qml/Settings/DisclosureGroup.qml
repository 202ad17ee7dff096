import QtQuick
import QtQuick.Layouts
import Vantorel.Components

// A collapsible list: a heading with a count badge that opens and closes the
// rows below it. Starts closed.
ColumnLayout {
    id: group

    property string title
    property string badgeText
    property bool expanded: false
    default property alias content: body.data
    property alias bodySpacing: body.spacing

    Layout.fillWidth: true
    spacing: 4

    // Our own button: Space, Return and Enter open and close the group.
    ButtonBase {
        id: heading
        objectName: "heading"
        Layout.fillWidth: true
        padding: 2
        text: group.title
        Accessible.name: group.badgeText.length > 0 ? group.title + ", " + group.badgeText : group.title
        onClicked: group.expanded = !group.expanded

        contentItem: RowLayout {
            spacing: 8
            Icon {
                symbol: "chevron.down"
                size: 9
                color: Theme.secondaryText
                rotation: group.expanded ? 0 : -90
                Behavior on rotation { NumberAnimation { duration: 120 } }
            }
            Text {
                text: group.title
                color: Theme.text
                font.pixelSize: Theme.bodySize
                font.weight: Font.Medium
            }
            CountBadge {
                objectName: "badge"
                visible: group.badgeText.length > 0
                text: group.badgeText
            }
            Item { Layout.fillWidth: true }
        }
        background: Rectangle {
            radius: 4
            color: heading.hovered ? Theme.withAlpha(Theme.secondaryFill, 0.08) : "transparent"
            border.width: heading.visualFocus ? 1.5 : 0
            border.color: Theme.accent
        }
    }

    ColumnLayout {
        id: body
        objectName: "body"
        visible: group.expanded
        Layout.fillWidth: true
        Layout.leftMargin: 4 + 17
        Layout.topMargin: 4
        spacing: 10
    }
}
