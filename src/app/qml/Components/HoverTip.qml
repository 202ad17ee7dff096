import QtQuick

// A tool tip for `target`: shows `delay` ms after `shown` turns true, hides at
// once when it turns false. It sits in the window's top layer, centred above
// the target (below it when there is no room), and never leaves the window.
Item {
    id: tip

    property Item target: parent
    property string text
    property bool shown: false
    property int delay: 700
    property real margin: 4

    readonly property bool showing: _due && shown && text.length > 0
    property bool _due: false

    visible: showing
    z: 100000
    width: label.width + 2 * 6
    height: label.implicitHeight + 2 * 4

    onShownChanged: {
        _due = false
        if (shown && text.length > 0)
            timer.restart()
        else
            timer.stop()
    }

    Timer {
        id: timer
        interval: tip.delay
        onTriggered: tip._open()
    }

    function _open() {
        const layer = target && target.Window.contentItem
        if (!layer)
            return
        parent = layer
        const above = target.mapToItem(layer, (target.width - width) / 2, -height - margin)
        const below = target.mapToItem(layer, (target.width - width) / 2, target.height + margin)
        x = Math.max(margin, Math.min(above.x, layer.width - width - margin))
        const y0 = above.y >= margin ? above.y : below.y
        y = Math.max(margin, Math.min(y0, layer.height - height - margin))
        _due = true
    }

    Rectangle {
        anchors.fill: parent
        radius: 4
        color: Theme.raised
        border.color: Theme.separator
    }
    Text {
        id: label
        anchors.centerIn: parent
        // Long hints wrap instead of running off the window
        width: Math.min(implicitWidth, 280)
        text: tip.text
        wrapMode: Text.Wrap
        color: Theme.text
        font.pixelSize: Theme.smallSize
    }
    Accessible.role: Accessible.ToolTip
    Accessible.name: text
}
