import QtQuick
import Vantorel.Components

// A row of segments, one per option ({value, title}); the chosen one stands
// out. Each segment is a radio button to a screen reader and to Tab.
Rectangle {
    id: picker

    property var options: []
    property string value
    property string label

    signal chosen(string value)

    implicitWidth: segments.implicitWidth + 4
    implicitHeight: 24
    radius: 6
    color: Theme.fieldFill
    Accessible.role: Accessible.Grouping
    Accessible.name: label

    Row {
        id: segments
        anchors.centerIn: parent
        spacing: 0

        Repeater {
            model: picker.options
            // Our own button: a Controls button puts back its push-button role for a screen reader
            delegate: ButtonBase {
                id: segment
                required property var modelData
                readonly property bool selected: String(modelData.value) === picker.value

                objectName: "segment_" + modelData.value
                text: String(modelData.title)
                height: 20
                width: Math.max(56, contentItem.implicitWidth + 2 * 10)
                Accessible.role: Accessible.RadioButton
                Accessible.name: text
                Accessible.checkable: true
                Accessible.checked: selected
                onClicked: if (!selected) picker.chosen(String(modelData.value))

                contentItem: Text {
                    text: segment.text
                    color: Theme.text
                    font.pixelSize: Theme.smallSize
                    font.weight: segment.selected ? Font.DemiBold : Font.Normal
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: 5
                    color: segment.selected ? Theme.raised
                                            : segment.hovered ? Theme.withAlpha(Theme.secondaryFill, 0.12) : "transparent"
                    border.width: segment.visualFocus ? 1.5 : segment.selected ? 1 : 0
                    border.color: segment.visualFocus ? Theme.accent : Theme.withAlpha(Theme.separator, 0.8)
                }
            }
        }
    }
}
