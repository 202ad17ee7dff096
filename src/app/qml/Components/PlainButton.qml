import QtQuick
import QtQuick.Controls.Basic

// A borderless button: an optional symbol and text, tinted, with a faint
// hover background. Icon-only buttons set Accessible.name themselves.
AbstractButton {
    id: button

    property string symbol
    property color color: Theme.secondaryText
    property real symbolSize: 12
    property int fontSize: Theme.smallSize
    property string toolTip

    hoverEnabled: true
    padding: 3
    horizontalPadding: 5
    opacity: enabled ? 1 : 0.4
    focusPolicy: Qt.TabFocus

    Accessible.name: text.length > 0 ? text : toolTip

    ToolTip.visible: toolTip.length > 0 && hovered
    ToolTip.text: toolTip
    ToolTip.delay: 700

    contentItem: Row {
        spacing: 4
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            visible: button.symbol.length > 0
            symbol: button.symbol
            size: button.symbolSize
            color: button.color
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            visible: button.text.length > 0
            text: button.text
            color: button.color
            font.pixelSize: button.fontSize
        }
    }

    background: Rectangle {
        radius: 5
        color: button.down ? Theme.hoverFill : button.hovered ? Theme.withAlpha(Theme.secondaryFill, 0.1) : "transparent"
        border.width: button.visualFocus ? 1 : 0
        border.color: Theme.accent
    }
}
