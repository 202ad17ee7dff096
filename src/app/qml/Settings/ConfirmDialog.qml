import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Vantorel.Components

// Asks before something that cannot be undone: a title, a message, a
// destructive button and "Cancel". Escape cancels; Cancel has the focus.
Popup {
    id: dialog

    property string title
    property string message
    property string confirmText: "Delete"

    signal confirmed()
    signal cancelled()

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(320, parent ? parent.width - 32 : 320)
    modal: true
    focus: true
    padding: 16
    closePolicy: Popup.CloseOnEscape

    // Escape closes without a choice: that is a cancel too
    onClosed: if (!_answered) cancelled()
    onAboutToShow: _answered = false
    property bool _answered: false

    function _answer(confirm) {
        _answered = true
        close()
        if (confirm)
            confirmed()
        else
            cancelled()
    }

    T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, Theme.dark ? 0.45 : 0.25) }

    background: Rectangle {
        radius: 10
        color: Theme.raised
        border.color: Theme.separator
    }

    contentItem: ColumnLayout {
        spacing: 6
        Accessible.role: Accessible.Dialog
        Accessible.name: dialog.title

        Text {
            objectName: "title"
            Layout.fillWidth: true
            text: dialog.title
            wrapMode: Text.Wrap
            color: Theme.text
            font.pixelSize: Theme.bodySize
            font.weight: Font.DemiBold
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Text {
            objectName: "message"
            Layout.fillWidth: true
            text: dialog.message
            wrapMode: Text.Wrap
            color: Theme.secondaryText
            font.pixelSize: Theme.smallSize
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        RowLayout {
            Layout.topMargin: 10
            spacing: 8
            Item { Layout.fillWidth: true }
            SmallButton {
                objectName: "cancelButton"
                text: "Cancel"
                // Cancel has the focus when the dialog opens (no id: the content is deferred)
                readonly property bool dialogOpened: dialog.opened
                onDialogOpenedChanged: if (dialogOpened) forceActiveFocus(Qt.TabFocusReason)
                Keys.onReturnPressed: clicked()
                onClicked: dialog._answer(false)
            }
            DestructiveButton {
                objectName: "confirmButton"
                text: dialog.confirmText
                Keys.onReturnPressed: clicked()
                onClicked: dialog._answer(true)
            }
        }
    }
}
