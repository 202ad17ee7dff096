import QtQuick
import Vantorel.Components

// Read-only text that can be selected and copied (errors, ids).
TextEdit {
    id: text

    readOnly: true
    selectByMouse: true
    activeFocusOnTab: false
    wrapMode: TextEdit.Wrap
    color: Theme.text
    selectionColor: Theme.selection
    selectedTextColor: Theme.text
    font.pixelSize: Theme.footnoteSize
    Accessible.role: Accessible.StaticText
    Accessible.name: text.text
}
