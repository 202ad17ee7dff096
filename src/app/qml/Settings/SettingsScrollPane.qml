import QtQuick
import QtQuick.Layouts
import Vantorel.Components

// The scrolling body of a pane: a column with a margin all round and a thin
// scroll bar. A control reached with Tab is scrolled into view.
Flickable {
    id: pane

    default property alias content: column.data
    property real margin: 16
    property alias spacing: column.spacing

    contentWidth: width
    contentHeight: column.implicitHeight + 2 * margin
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    flickableDirection: Flickable.VerticalFlick

    // Shown whenever the content overflows, not only while scrolling: it is
    // what says that more lies below. Parented to the pane itself, so it
    // stays put while the content moves.
    VerticalScrollBar {
        objectName: "scrollBar"
        parent: pane
        flickable: pane
        x: pane.width - width
        y: 0
        height: pane.height
        z: 1
    }

    function reveal(item) {
        let p = item
        while (p && p !== column)
            p = p.parent
        if (!p || contentHeight <= height)
            return
        const top = item.mapToItem(column, 0, 0).y + margin - 8
        const bottom = top + item.height + 16
        if (top < contentY)
            contentY = Math.max(0, top)
        else if (bottom > contentY + height)
            contentY = Math.min(contentHeight - height, bottom - height)
    }

    Connections {
        target: pane.Window.window
        function onActiveFocusItemChanged() {
            if (pane.visible)
                pane.reveal(pane.Window.activeFocusItem)
        }
    }

    ColumnLayout {
        id: column
        x: pane.margin
        y: pane.margin
        width: pane.width - 2 * pane.margin
        spacing: 12
    }
}
