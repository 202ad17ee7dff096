import QtQuick
import QtQuick.Shapes
import Vantorel.Components

// One metric gauge: a ring filled clockwise from 12 o'clock, its value in the
// middle, the label under it and, when there is one, the week-over-week change.
Item {
    id: ring

    property string label
    property real progress: 0              // 0..1 for a full ring
    property string centerText
    property string deltaText              // empty: no delta row
    property string deltaSign: "zero"      // "up", "down" or "zero"
    property color tint: Theme.cyan
    property bool compact: false

    // What is drawn: eases towards `progress`, from 0 when the ring first shows
    property real displayProgress: 0
    readonly property alias arcSweep: arc.sweepAngle
    readonly property bool hasDelta: deltaText.length > 0
    readonly property string deltaSymbol: deltaSign === "up" ? "arrowtriangle.up.fill"
                                        : deltaSign === "down" ? "arrowtriangle.down.fill" : "minus"
    readonly property color deltaColor: deltaSign === "up" ? Theme.up
                                      : deltaSign === "down" ? Theme.down : Theme.secondaryText

    // 0 = full size, 1 = compact; animated by the popover's layout change
    property real compactness: compact ? 1 : 0
    Behavior on compactness {
        NumberAnimation { duration: 350; easing.type: Easing.InOutQuad }
    }
    readonly property real ringSize: 92 + (52 - 92) * compactness
    readonly property real lineWidth: 8 + (5 - 8) * compactness
    readonly property real spacing: 6 + (3 - 6) * compactness

    implicitWidth: Math.max(ringSize, labelText.implicitWidth, deltaRow.implicitWidth)
    implicitHeight: column.implicitHeight

    Accessible.role: Accessible.ProgressBar
    Accessible.name: label
    Accessible.description: hasDelta ? centerText + ", " + deltaText : centerText

    // SwiftUI's ease-out curve
    readonly property var easeOut: [0.0, 0.0, 0.58, 1.0, 1.0, 1.0]

    NumberAnimation {
        id: firstShow
        target: ring
        property: "displayProgress"
        duration: 900
        easing.type: Easing.BezierSpline
        easing.bezierCurve: ring.easeOut
    }
    NumberAnimation {
        id: change
        target: ring
        property: "displayProgress"
        duration: 400
        easing.type: Easing.BezierSpline
        easing.bezierCurve: ring.easeOut
    }

    property bool _shown: false
    function _show() {
        if (_shown)
            return
        _shown = true
        firstShow.from = 0
        firstShow.to = progress
        firstShow.start()
    }
    Component.onCompleted: if (visible) _show()
    onVisibleChanged: if (visible) _show()
    onProgressChanged: {
        if (!_shown)
            return
        firstShow.stop()
        change.stop()
        change.from = displayProgress
        change.to = progress
        change.start()
    }

    Column {
        id: column
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: ring.spacing

        Item {
            id: gauge
            objectName: "gauge"
            anchors.horizontalCenter: parent.horizontalCenter
            width: ring.ringSize
            height: ring.ringSize

            Shape {
                anchors.fill: parent
                antialiasing: true

                ShapePath {
                    objectName: "track"
                    strokeColor: Theme.withAlpha(ring.tint, 0.18)
                    strokeWidth: ring.lineWidth
                    fillColor: "transparent"
                    PathAngleArc {
                        centerX: ring.ringSize / 2
                        centerY: ring.ringSize / 2
                        radiusX: (ring.ringSize - ring.lineWidth) / 2
                        radiusY: radiusX
                        startAngle: -90
                        sweepAngle: 360
                    }
                }
                ShapePath {
                    objectName: "arc"
                    strokeColor: ring.tint
                    strokeWidth: ring.lineWidth
                    fillColor: "transparent"
                    capStyle: ShapePath.RoundCap
                    PathAngleArc {
                        id: arc
                        objectName: "arcPath"
                        centerX: ring.ringSize / 2
                        centerY: ring.ringSize / 2
                        radiusX: (ring.ringSize - ring.lineWidth) / 2
                        radiusY: radiusX
                        startAngle: -90
                        // at least a dot, so the round cap stays visible
                        sweepAngle: 360 * Math.min(1, Math.max(0.001, ring.displayProgress))
                    }
                }
            }

            Text {
                objectName: "centerText"
                anchors.centerIn: parent
                width: ring.ringSize - 2 * ring.lineWidth - 4
                horizontalAlignment: Text.AlignHCenter
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 8
                text: ring.centerText
                color: Theme.text
                font.pixelSize: Math.round(20 + (11 - 20) * ring.compactness)
                font.weight: Font.DemiBold
            }
        }

        Text {
            id: labelText
            objectName: "label"
            anchors.horizontalCenter: parent.horizontalCenter
            text: ring.label
            color: Theme.text
            font.pixelSize: ring.compact ? Theme.captionSize : Theme.footnoteSize
        }

        Row {
            id: deltaRow
            objectName: "deltaRow"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: ring.hasDelta
            spacing: 2

            Icon {
                objectName: "deltaIcon"
                anchors.verticalCenter: parent.verticalCenter
                symbol: ring.deltaSymbol
                color: ring.deltaColor
                size: ring.compact ? 8 : 9
            }
            Text {
                objectName: "deltaText"
                anchors.verticalCenter: parent.verticalCenter
                text: ring.deltaText
                color: ring.deltaColor
                font.family: Theme.monoFamily
                font.pixelSize: ring.compact ? Theme.captionSize : Theme.smallSize
            }
        }
    }
}
