import QtQuick

// A borderless button: an optional symbol and text, tinted, with a faint
// hover background. Icon-only buttons set Accessible.name themselves.
ButtonBase {
    id: button

    property string symbol
    property color color: Theme.secondaryText
    property real symbolSize: 12
    property int fontSize: Theme.smallSize
    property string toolTip
    // When the tool tip is wanted; its delay still applies
    property bool toolTipShown: toolTip.length > 0 && hovered

    padding: 3
    horizontalPadding: 5
    opacity: enabled ? 1 : 0.4

    Accessible.name: text.length > 0 ? text : toolTip

    HoverTip {
        objectName: "toolTip"
        target: button
        text: button.toolTip
        shown: button.toolTipShown
    }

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
