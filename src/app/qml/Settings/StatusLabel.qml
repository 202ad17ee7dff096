import QtQuick
import QtQuick.Layouts
import Vantorel.Components

// A symbol followed by a short text, both in one colour.
RowLayout {
    id: label

    property string symbol
    property string text
    property color color: Theme.secondaryText
    property int fontSize: Theme.footnoteSize
    property int maximumLineCount: 1

    spacing: 4
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Icon {
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: Math.max(0, (textItem.font.pixelSize * 1.3 - height) / 2)
        visible: label.symbol.length > 0
        symbol: label.symbol
        size: label.fontSize + 1
        color: label.color
    }
    Text {
        id: textItem
        objectName: "text"
        Layout.fillWidth: true
        text: label.text
        color: label.color
        font.pixelSize: label.fontSize
        wrapMode: label.maximumLineCount > 1 ? Text.Wrap : Text.NoWrap
        maximumLineCount: label.maximumLineCount
        elide: Text.ElideRight
    }
}
