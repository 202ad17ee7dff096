import QtQuick
import QtQuick.Layouts
import Vantorel.Components

// The three headline rings (visibility, share of voice, sentiment) across the
// width, or three placeholders while the first report loads, or nothing.
Item {
    id: row

    // Up to three entries {label, progress, centerText, deltaText, deltaSign},
    // formatted by the controller; tints follow the order: cyan, pink, green.
    property var rings: []
    property bool placeholders: false
    property bool compact: false

    readonly property string mode: rings && rings.length > 0 ? "rings" : placeholders ? "placeholders" : "none"
    property real spacing: compact ? 10 : 18
    Behavior on spacing {
        NumberAnimation { duration: 350; easing.type: Easing.InOutQuad }
    }
    readonly property var tints: [Theme.cyan, Theme.pink, Theme.green]

    visible: mode !== "none"
    implicitWidth: loader.implicitWidth
    implicitHeight: loader.implicitHeight

    // Real rings and placeholders are separate items, so real rings always
    // start their first-show animation from zero.
    Loader {
        id: loader
        anchors.fill: parent
        sourceComponent: row.mode === "rings" ? ringsComponent
                       : row.mode === "placeholders" ? placeholderComponent : null
    }

    function entry(i) {
        return rings && i < rings.length && rings[i] ? rings[i] : ({})
    }

    Component {
        id: ringsComponent
        RowLayout {
            spacing: row.spacing
            Repeater {
                model: 3
                MetricRing {
                    required property int index
                    readonly property var values: row.entry(index)
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.alignment: Qt.AlignTop
                    objectName: "ring" + index
                    compact: row.compact
                    tint: row.tints[index]
                    label: values.label || ""
                    progress: Number(values.progress) || 0
                    centerText: values.centerText || ""
                    deltaText: values.deltaText || ""
                    deltaSign: values.deltaSign || "zero"
                }
            }
        }
    }

    Component {
        id: placeholderComponent
        RowLayout {
            spacing: row.spacing
            Repeater {
                model: 3
                MetricRing {
                    required property int index
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.alignment: Qt.AlignTop
                    objectName: "placeholder" + index
                    compact: row.compact
                    tint: Theme.secondaryText
                    label: "—"
                    centerText: "…"
                    progress: 0
                }
            }
        }
    }
}
