import QtQuick
import QtQuick.Controls.Basic
import Vantorel.Components

// A two-digit number field with steppers (hours, minutes).
SpinBox {
    id: box

    editable: true
    focusPolicy: Qt.TabFocus
    implicitWidth: 64
    leftPadding: 6
    rightPadding: 18
    topPadding: 2
    bottomPadding: 2
    font.pixelSize: Theme.bodySize
    opacity: enabled ? 1 : 0.45

    textFromValue: (value, locale) => (value < 10 ? "0" : "") + value
    // A number out of range is refused: the field goes back to the value it had
    valueFromText: (text, locale) => {
        const n = parseInt(text, 10)
        return isNaN(n) || n < box.from || n > box.to ? box.value : n
    }
    validator: IntValidator { bottom: box.from; top: box.to }

    contentItem: TextInput {
        text: box.displayText
        color: Theme.text
        selectionColor: Theme.selection
        selectedTextColor: Theme.text
        selectByMouse: true
        font: box.font
        horizontalAlignment: Qt.AlignHCenter
        verticalAlignment: Qt.AlignVCenter
        readOnly: !box.editable
        validator: box.validator
        inputMethodHints: Qt.ImhDigitsOnly
    }

    up.indicator: Item {
        x: box.width - width - 2
        y: 1
        width: 14
        height: box.height / 2 - 1
        Icon {
            anchors.centerIn: parent
            symbol: "chevron.down"
            rotation: 180
            size: 8
            color: box.up.pressed ? Theme.text : Theme.secondaryText
        }
    }
    down.indicator: Item {
        x: box.width - width - 2
        y: box.height / 2
        width: 14
        height: box.height / 2 - 1
        Icon {
            anchors.centerIn: parent
            symbol: "chevron.down"
            size: 8
            color: box.down.pressed ? Theme.text : Theme.secondaryText
        }
    }

    background: Rectangle {
        implicitHeight: 22
        radius: 5
        color: Theme.fieldFill
        border.width: box.activeFocus ? 1.5 : 0
        border.color: Theme.accent
    }
}
