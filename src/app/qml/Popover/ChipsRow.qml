import QtQuick
import Vantorel.Components

// The quick-action chips; off while a turn runs or Peec AI is not connected.
Row {
    id: row

    property bool generating: false
    property bool connected: false
    property var chips: [
        { symbol: "sun.max", title: "Morning Brief" },
        { symbol: "chart.line.uptrend.xyaxis", title: "Top Movers" }
    ]

    signal chipActivated(int index)

    spacing: 6
    enabled: connected && !generating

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
