import QtQuick
import Vantorel.Components

// A canned prompt as a small rounded button.
ButtonBase {
    id: chip

    property string symbol

    horizontalPadding: 8
    verticalPadding: 5
    opacity: enabled ? 1 : 0.45

    contentItem: Row {
        spacing: 4
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            symbol: chip.symbol
            size: 11
            color: Theme.text
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: chip.text
            color: Theme.text
            font.pixelSize: Theme.smallSize
        }
    }

    background: Rectangle {
        radius: 6
        color: chip.hovered && chip.enabled ? Theme.hoverFill : Theme.chipFill
        border.width: chip.visualFocus ? 1 : 0
        border.color: Theme.accent
    }
}
