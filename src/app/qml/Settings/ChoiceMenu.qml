import QtQuick
import QtQuick.Controls.Basic
import Vantorel.Components

// The menu of a ChoicePicker, on the theme's raised surface, as wide as its
// widest item (up to maximumWidth).
Menu {
    id: menu

    property real maximumWidth: 320

    readonly property real widestItem: {
        let widest = 0
        for (let i = 0; i < count; ++i) {
            const item = itemAt(i)
            if (item)
                widest = Math.max(widest, item.implicitWidth)
        }
        return widest
    }

    width: Math.min(maximumWidth, Math.max(140, widestItem + leftPadding + rightPadding))
    padding: 4
    margins: 4

    background: Rectangle {
        radius: 7
        color: Theme.raised
        border.color: Theme.separator
    }
}
