import QtQuick
import QtQuick.Layouts
import Vantorel.Components

// The top recommended action as one button; clicking asks about it.
ButtonBase {
    id: row

    property string title
    property string scoreText               // empty: no score
    property bool generating: false

    enabled: !generating
    horizontalPadding: 10
    verticalPadding: 7
    opacity: enabled ? 1 : 0.5
    text: title
    Accessible.name: scoreText.length > 0 ? title + ", " + scoreText : title

    contentItem: RowLayout {
        spacing: 6
        Icon {
            symbol: "lightbulb.fill"
            size: 13
            color: Theme.yellow
        }
        Text {
            objectName: "title"
            Layout.fillWidth: true
            Layout.maximumWidth: implicitWidth
            text: row.title
            elide: Text.ElideRight
            color: Theme.text
            font.pixelSize: Theme.smallSize
        }
        Text {
            objectName: "score"
            visible: row.scoreText.length > 0
            text: row.scoreText
            color: Theme.secondaryText
            font.family: Theme.monoFamily
            font.pixelSize: Theme.smallSize
        }
        Item { Layout.fillWidth: true }
        Icon {
            symbol: "arrow.up.right"
            size: 10
            color: Theme.secondaryText
        }
    }

    background: Rectangle {
        radius: 8
        color: Theme.withAlpha(Theme.yellow, row.hovered && row.enabled ? 0.16 : 0.1)
        border.width: 1
        border.color: row.visualFocus ? Theme.accent : Theme.withAlpha(Theme.yellow, 0.25)
    }
}
