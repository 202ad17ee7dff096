import QtQuick
import QtQuick.Controls.Basic

// A popup menu on the theme's raised surface.
Menu {
    id: menu

    padding: 4
    margins: 4

    background: Rectangle {
        implicitWidth: 180
        radius: 7
        color: Theme.raised
        border.color: Theme.separator
    }

    delegate: MenuRow {}
}
