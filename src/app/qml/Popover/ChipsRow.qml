import QtQuick
import Vantorel.Components

// The quick-action chips, as the controller lists and enables them.
Row {
    id: row

    property var chips: []                 // [{symbol, title}] in order
    property bool chipsEnabled: false

    signal chipActivated(int index)

    spacing: 6
    enabled: chipsEnabled

    Repeater {
        model: row.chips
        QuickActionChip {
            required property int index
            required property var modelData
            objectName: "chip" + index
            symbol: modelData.symbol
            text: modelData.title
            onClicked: row.chipActivated(index)
        }
    }
}
