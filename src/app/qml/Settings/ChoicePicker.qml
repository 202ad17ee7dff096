import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vantorel.Components

// A menu picker: shows the chosen option and opens a menu of all of them.
// `options` is a list of {value, title} with an optional `symbol`; choosing
// one emits `chosen(value)` and leaves `value` to the owner. A value that no
// option carries shows `placeholder`.
AbstractButton {
    id: picker

    property var options: []
    property string value
    property string placeholder
    // What a screen reader calls the picker ("Provider", "Policy for …")
    property string label

    signal chosen(string value)

    readonly property int currentIndex: {
        const list = options || []
        for (let i = 0; i < list.length; ++i) {
            if (String(list[i].value) === value)
                return i
        }
        return -1
    }
    readonly property var current: currentIndex >= 0 ? options[currentIndex] : null
    readonly property string currentTitle: current ? String(current.title) : placeholder
    readonly property string currentSymbol: current && current.symbol ? String(current.symbol) : ""
    readonly property alias menu: menu

    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    horizontalPadding: 8
    verticalPadding: 3
    opacity: enabled ? 1 : 0.45
    text: currentTitle

    Accessible.role: Accessible.ComboBox
    Accessible.name: label
    Accessible.description: currentTitle

    function open() {
        menu.popup(picker, 0, picker.height + 2)
        if (currentIndex >= 0)
            menu.currentIndex = currentIndex
    }

    onClicked: menu.opened ? menu.close() : open()
    Keys.onDownPressed: open()
    Keys.onUpPressed: open()

    contentItem: RowLayout {
        spacing: 5
        Icon {
            visible: picker.currentSymbol.length > 0
            symbol: picker.currentSymbol
            size: 12
            color: Theme.text
        }
        Text {
            Layout.fillWidth: true
            text: picker.currentTitle
            elide: Text.ElideRight
            color: picker.current ? Theme.text : Theme.secondaryText
            font.pixelSize: Theme.bodySize
        }
        Icon {
            symbol: "chevron.down"
            size: 9
            color: Theme.secondaryText
        }
    }

    background: Rectangle {
        implicitHeight: 22
        radius: 5
        color: picker.down || menu.opened ? Theme.hoverFill
                                          : picker.hovered ? Theme.withAlpha(Theme.secondaryFill, 0.16) : Theme.fieldFill
        border.width: picker.visualFocus ? 1.5 : 0
        border.color: Theme.accent
    }

    ChoiceMenu {
        id: menu
        objectName: "menu"
        maximumWidth: 360
        Instantiator {
            model: picker.options
            delegate: ChoiceMenuRow {
                required property int index
                required property var modelData
                objectName: "choice_" + modelData.value
                text: String(modelData.title)
                symbol: modelData.symbol ? String(modelData.symbol) : ""
                marked: index === picker.currentIndex
                onTriggered: picker.chosen(String(modelData.value))
            }
            onObjectAdded: (index, object) => menu.insertItem(index, object)
            onObjectRemoved: (index, object) => menu.removeItem(object)
        }
    }
}
