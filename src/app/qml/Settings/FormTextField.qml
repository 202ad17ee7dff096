import QtQuick
import QtQuick.Controls.Basic
import Vantorel.Components

// A one-line text field in the theme's colours.
TextField {
    id: field

    implicitWidth: 220
    leftPadding: 7
    rightPadding: 7
    topPadding: 3
    bottomPadding: 3
    color: Theme.text
    placeholderTextColor: Theme.withAlpha(Theme.secondaryText, 0.8)
    selectionColor: Theme.selection
    selectedTextColor: Theme.text
    selectByMouse: true
    font.pixelSize: Theme.bodySize
    opacity: enabled ? 1 : 0.45

    background: Rectangle {
        implicitHeight: 22
        radius: 5
        color: Theme.fieldFill
        border.width: field.activeFocus ? 1.5 : 0
        border.color: Theme.accent
    }
}
