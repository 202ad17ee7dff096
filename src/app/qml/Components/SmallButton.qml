import QtQuick

// A small push button; `prominent` fills it with the accent colour.
ButtonBase {
    id: button

    property bool prominent: false

    horizontalPadding: 10
    verticalPadding: 3
    opacity: enabled ? 1 : 0.45

    contentItem: Text {
        text: button.text
        color: button.prominent ? Theme.accentText : Theme.text
        font.pixelSize: Theme.smallSize
        font.weight: button.prominent ? Font.DemiBold : Font.Normal
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    background: Rectangle {
        implicitHeight: 20
        radius: 5
        color: button.prominent ? (button.down ? Qt.darker(Theme.accent, 1.15) : Theme.accent)
                                : (button.down ? Theme.hoverFill : Theme.raised)
        border.width: button.prominent ? 0 : 1
        border.color: button.visualFocus ? Theme.accent : Theme.separator
    }
}
