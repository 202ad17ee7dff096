import QtQuick
import QtQuick.Layouts
import Vantorel.Components

// One row of a FormSection: a label on the left and the controls on the
// right, or, without a label, the controls across the whole row.
Item {
    id: row

    property string label
    default property alias controls: content.data
    property real verticalPadding: 6
    // Hairline above every row but the first one shown
    property bool divider: y > 0

    Layout.fillWidth: true
    implicitHeight: Math.max(30, layout.implicitHeight + 2 * verticalPadding)

    Rectangle {
        visible: row.divider
        x: 10
        width: parent.width - 10
        height: 1
        color: Theme.withAlpha(Theme.separator, 0.7)
    }

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        anchors.topMargin: row.verticalPadding
        anchors.bottomMargin: row.verticalPadding
        spacing: 12

        Text {
            visible: row.label.length > 0
            Layout.alignment: Qt.AlignVCenter
            text: row.label
            color: Theme.text
            font.pixelSize: Theme.bodySize
            Accessible.ignored: true
        }
        Item {
            visible: row.label.length > 0
            Layout.fillWidth: true
        }
        RowLayout {
            id: content
            Layout.fillWidth: row.label.length === 0
            Layout.alignment: Qt.AlignVCenter
            spacing: 8
        }
    }
}
