import QtQuick
import QtQuick.Shapes

// A small progress indicator: an open ring that turns while running.
Item {
    id: control

    property bool running: true
    property color color: Theme.secondaryText
    property real size: 16

    implicitWidth: size
    implicitHeight: size

    Shape {
        objectName: "ring"
        anchors.fill: parent
        antialiasing: true
        visible: control.running
        ShapePath {
            strokeColor: control.color
            strokeWidth: Math.max(1.5, control.size / 8)
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: control.size / 2
                centerY: control.size / 2
                radiusX: (control.size - Math.max(1.5, control.size / 8)) / 2
                radiusY: radiusX
                startAngle: 0
                sweepAngle: 270
            }
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
            // Only turns while someone can see it
            running: control.running && control.visible && control.Window.visibility !== Window.Hidden
        }
    }
}
