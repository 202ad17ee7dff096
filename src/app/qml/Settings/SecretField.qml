import QtQuick
import Vantorel.Components

// A one-line field for a secret, drawn as bullets. To a screen reader it is
// one named, editable field with no text: an editable field's inner items
// stay out of the accessibility tree, so the secret cannot be read from it.
FocusScope {
    id: field

    // Not "text": a screen reader reads an editable field's text property
    property alias secret: input.text
    property alias placeholderText: placeholder.text
    readonly property alias input: input

    signal textEdited()
    signal accepted()

    implicitWidth: 220
    implicitHeight: 22
    activeFocusOnTab: true
    opacity: enabled ? 1 : 0.45

    Accessible.role: Accessible.EditableText
    Accessible.editable: true
    Accessible.focusable: true
    Accessible.description: placeholderText

    Rectangle {
        anchors.fill: parent
        radius: 5
        color: Theme.fieldFill
        border.width: field.activeFocus ? 1.5 : 0
        border.color: Theme.accent
    }

    // No Accessible properties here: focus is then reported on the field itself
    TextInput {
        id: input
        anchors.fill: parent
        leftPadding: 7
        rightPadding: 7
        focus: true
        clip: true
        verticalAlignment: TextInput.AlignVCenter
        echoMode: TextInput.Password
        passwordCharacter: "•"
        color: Theme.text
        selectionColor: Theme.selection
        selectedTextColor: Theme.text
        selectByMouse: true
        font.pixelSize: Theme.bodySize
        inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
        onTextEdited: field.textEdited()
        onAccepted: field.accepted()
    }

    Text {
        id: placeholder
        x: input.leftPadding
        width: field.width - input.leftPadding - input.rightPadding
        anchors.verticalCenter: parent.verticalCenter
        visible: !input.length && !input.preeditText
        color: Theme.withAlpha(Theme.secondaryText, 0.8)
        font: input.font
        elide: Text.ElideRight
    }
}
