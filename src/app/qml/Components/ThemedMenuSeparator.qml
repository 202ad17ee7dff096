import QtQuick

// A line between groups of a ThemedMenu.
Item {
    property Item menu
    property bool highlighted: false
    readonly property bool separator: true

    width: parent ? parent.width : implicitWidth
    implicitWidth: 4
    implicitHeight: 9
    Accessible.role: Accessible.Separator

    Rectangle {
        x: 2
        y: 4
        width: parent.width - 4
        height: 1
        color: Theme.separator
    }
}
