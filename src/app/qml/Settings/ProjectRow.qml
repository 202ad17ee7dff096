import QtQuick
import QtQuick.Layouts
import Vantorel.Components

// One Peec AI project: name, id (selectable) and status.
RowLayout {
    id: row

    property string name
    property string projectId
    property string status

    Layout.fillWidth: true
    Layout.topMargin: 2
    Layout.bottomMargin: 2
    spacing: 10

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        Text {
            objectName: "name"
            Layout.fillWidth: true
            text: row.name
            elide: Text.ElideRight
            color: Theme.text
            font.pixelSize: Theme.bodySize - 1
            font.weight: Font.Medium
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        SelectableText {
            objectName: "projectId"
            Layout.fillWidth: true
            text: row.projectId
            wrapMode: TextEdit.WrapAnywhere
            color: Theme.secondaryText
            font.family: Theme.monoFamily
            font.pixelSize: Theme.captionSize
        }
    }
    CountBadge {
        objectName: "status"
        visible: row.status.length > 0
        text: row.status
    }
}
