import QtQuick
import QtQuick.Layouts
import Vantorel.Components

// One Peec AI tool: its title (or name) and description, and the picker of
// its policy.
RowLayout {
    id: row

    property string name
    property string title
    property string description
    property string policy
    property var policies: []

    signal policyChosen(string tool, string policy)

    readonly property string shownTitle: title.length > 0 ? title : name

    Layout.fillWidth: true
    spacing: 10

    ColumnLayout {
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
        spacing: 2
        Text {
            objectName: "title"
            Layout.fillWidth: true
            text: row.shownTitle
            elide: Text.ElideRight
            color: Theme.text
            font.pixelSize: Theme.bodySize - 1
            font.weight: Font.Medium
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "description"
            visible: row.description.length > 0
            Layout.fillWidth: true
            text: row.description
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            color: Theme.secondaryText
            font.pixelSize: Theme.captionSize
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    ChoicePicker {
        objectName: "policyPicker"
        Layout.alignment: Qt.AlignTop
        Layout.preferredWidth: Math.max(implicitWidth, 148)
        label: "Policy for " + row.shownTitle
        options: row.policies
        value: row.policy
        onChosen: value => row.policyChosen(row.name, value)
    }
}
