import QtQuick
import QtQuick.Layouts
import Vantorel.Components

// One group of a settings form: an optional heading over a rounded box whose
// rows (FormRow) are divided by hairlines.
ColumnLayout {
    id: section

    property string title
    default property alias rows: box.data

    Layout.fillWidth: true
    spacing: 5

    Text {
        visible: section.title.length > 0
        Layout.leftMargin: 4
        text: section.title
        color: Theme.secondaryText
        font.pixelSize: Theme.smallSize
        font.weight: Font.DemiBold
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: box.implicitHeight
        radius: 8
        color: Theme.raised
        border.width: 1
        border.color: Theme.withAlpha(Theme.separator, 0.7)

        ColumnLayout {
            id: box
            width: parent.width
            spacing: 0
        }
    }
}
