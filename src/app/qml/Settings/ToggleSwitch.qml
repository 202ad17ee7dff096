import QtQuick
import QtQuick.Controls.Basic
import Vantorel.Components

// A small on/off switch without a visible label: `text` is what a screen
// reader calls it. The owner binds `isOn` and hears `flipped`; the switch
// then shows `isOn` again, so a change the owner refuses springs back.
Switch {
    id: control

    property bool isOn: false
    property bool small: false

    signal flipped(bool value)

    checked: isOn
    onToggled: {
        const wanted = checked
        flipped(wanted)
        checked = Qt.binding(() => control.isOn)
    }

    padding: 0
    spacing: 0
    implicitWidth: implicitIndicatorWidth
    implicitHeight: implicitIndicatorHeight
    focusPolicy: Qt.TabFocus
    Accessible.name: text

    indicator: Rectangle {
        readonly property real knobInset: 2
        implicitWidth: control.small ? 26 : 32
        implicitHeight: control.small ? 15 : 18
        radius: height / 2
        color: control.checked ? Theme.accent : Theme.withAlpha(Theme.secondaryFill, 0.32)
        opacity: control.enabled ? 1 : 0.45
        border.width: control.visualFocus ? 2 : 0
        border.color: Theme.withAlpha(Theme.accent, 0.55)

        Rectangle {
            width: parent.height - 2 * parent.knobInset
            height: width
            radius: width / 2
            y: parent.knobInset
            x: control.checked ? parent.width - width - parent.knobInset : parent.knobInset
            color: "#ffffff"
            border.width: 0.5
            border.color: Qt.rgba(0, 0, 0, 0.12)
            Behavior on x { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
        }
    }
    contentItem: Item {}
}
