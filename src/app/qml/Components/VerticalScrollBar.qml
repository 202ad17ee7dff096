import QtQuick

// A thin vertical scroll bar for `flickable`, shown only while its content is
// taller than it is. The handle drags; a press on the track pages.
Item {
    id: bar

    property Flickable flickable
    property real handleWidth: 5
    property real padding: 2
    property real minimumHandle: implicitWidth

    readonly property bool overflowing: flickable !== null && flickable.contentHeight > flickable.height
    readonly property alias pressed: handleArea.pressed
    readonly property real track: Math.max(0, height - 2 * padding)
    readonly property real handleHeight: overflowing
        ? Math.min(track, Math.max(minimumHandle, track * flickable.height / flickable.contentHeight)) : track
    // 0 at the top, 1 at the bottom
    readonly property real position: {
        if (!overflowing)
            return 0
        const range = flickable.contentHeight - flickable.height
        return Math.max(0, Math.min(1, (flickable.contentY - flickable.originY) / range))
    }

    visible: overflowing
    implicitWidth: handleWidth + 2 * padding
    width: implicitWidth

    function scrollTo(fraction) {
        if (!overflowing)
            return
        const range = flickable.contentHeight - flickable.height
        flickable.contentY = flickable.originY + Math.max(0, Math.min(1, fraction)) * range
    }

    MouseArea {
        objectName: "track"
        anchors.fill: parent
        onPressed: (mouse) => {
            const step = bar.flickable.height / Math.max(1, bar.flickable.contentHeight - bar.flickable.height)
            bar.scrollTo(bar.position + (mouse.y < handle.y ? -step : step))
        }
    }

    Rectangle {
        id: handle
        objectName: "handle"
        x: bar.padding
        y: bar.padding + bar.position * (bar.track - height)
        width: bar.handleWidth
        height: bar.handleHeight
        radius: bar.handleWidth / 2
        color: Theme.withAlpha(Theme.secondaryText, handleArea.pressed ? 0.7 : 0.45)

        MouseArea {
            id: handleArea
            anchors.fill: parent
            // Wider than the handle, so it is easy to catch
            anchors.leftMargin: -bar.padding
            anchors.rightMargin: -bar.padding
            preventStealing: true
            property real grabY: 0
            onPressed: (mouse) => grabY = mouse.y
            onPositionChanged: (mouse) => {
                const free = bar.track - handle.height
                if (free <= 0)
                    return
                const top = handle.y - bar.padding + mouse.y - grabY
                bar.scrollTo(top / free)
            }
        }
    }
}
