import QtQuick

// A single-line text field without a frame: the text clipped to its width, a
// placeholder while it is empty, selection by mouse. Return and Enter emit
// `accepted`, edits by the user `textEdited`.
TextInput {
    id: input

    property string placeholderText
    property color placeholderTextColor: Theme.secondaryText

    clip: true
    selectByMouse: true
    activeFocusOnTab: true
    verticalAlignment: TextInput.AlignVCenter
    color: Theme.text
    selectionColor: Theme.selection
    selectedTextColor: Theme.text

    Accessible.role: Accessible.EditableText
    Accessible.description: placeholderText

    Text {
        objectName: "placeholder"
        x: input.leftPadding
        y: input.topPadding
        width: input.width - input.leftPadding - input.rightPadding
        height: input.height - input.topPadding - input.bottomPadding
        visible: !input.length && !input.preeditText
        text: input.placeholderText
        color: input.placeholderTextColor
        font: input.font
        elide: Text.ElideRight
        verticalAlignment: input.verticalAlignment
        horizontalAlignment: input.horizontalAlignment
        renderType: input.renderType
        Accessible.ignored: true
    }
}
