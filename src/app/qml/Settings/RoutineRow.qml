import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vantorel.Components

// One routine in the list: its switch, name, schedule, project and latest
// run, "Run now" and delete. A click elsewhere on the row opens it.
AbstractButton {
    id: row

    property string name
    property bool isEnabled: true
    property string scheduleText
    property string projectName
    // "" (no run yet), "succeeded", "failed" or "pending"
    property string lastRunStatus
    property string lastRunText           // how long ago the latest run started
    property string lastRunStatusText     // the status in words, for a screen reader

    signal enabledToggled(bool checked)
    signal runNowRequested()
    signal editRequested()
    signal deleteRequested()

    // Off while the row's hover state may be stale
    property bool showsHover: true
    readonly property bool hoverShown: hovered && showsHover
    readonly property bool hasRun: lastRunStatus.length > 0
    readonly property string statusSymbol: lastRunStatus === "succeeded" ? "checkmark.circle.fill"
                                         : lastRunStatus === "failed" ? "exclamationmark.circle.fill" : "clock"
    readonly property color statusColor: lastRunStatus === "succeeded" ? Theme.up
                                       : lastRunStatus === "failed" ? Theme.down : Theme.secondaryText

    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    topPadding: 6
    bottomPadding: 6
    leftPadding: 8
    rightPadding: 8
    text: name
    Accessible.role: Accessible.Button
    Accessible.name: name
    Accessible.description: _joined([scheduleText, projectName, lastRunStatusText, lastRunText])

    function _joined(parts) {
        return parts.filter(part => part.length > 0).join(", ")
    }

    onClicked: editRequested()
    Keys.onReturnPressed: editRequested()
    Keys.onEnterPressed: editRequested()
    Keys.onDeletePressed: deleteRequested()

    contentItem: RowLayout {
        spacing: 10

        ToggleSwitch {
            objectName: "enabledSwitch"
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 1
            small: true
            text: "Enable " + row.name
            isOn: row.isEnabled
            onFlipped: value => row.enabledToggled(value)
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                objectName: "name"
                Layout.fillWidth: true
                text: row.name
                elide: Text.ElideRight
                color: Theme.text
                font.pixelSize: Theme.bodySize - 1
                font.weight: Font.Medium
            }
            Text {
                objectName: "schedule"
                Layout.fillWidth: true
                text: row.scheduleText
                elide: Text.ElideRight
                color: Theme.secondaryText
                font.pixelSize: Theme.footnoteSize
            }
            RowLayout {
                objectName: "statusLine"
                Layout.fillWidth: true
                spacing: 6
                Icon {
                    symbol: "folder"
                    size: 9
                    color: Theme.secondaryText
                }
                Text {
                    objectName: "project"
                    Layout.fillWidth: true
                    Layout.maximumWidth: Math.ceil(implicitWidth)
                    text: row.projectName
                    elide: Text.ElideRight
                    color: Theme.secondaryText
                    font.pixelSize: Theme.captionSize
                }
                Text {
                    visible: row.hasRun
                    text: "·"
                    color: Theme.secondaryText
                    font.pixelSize: Theme.captionSize
                }
                Icon {
                    objectName: "statusIcon"
                    visible: row.hasRun
                    symbol: row.statusSymbol
                    size: 9
                    color: row.statusColor
                }
                Text {
                    objectName: "lastRun"
                    visible: row.hasRun
                    text: row.lastRunText
                    color: Theme.secondaryText
                    font.pixelSize: Theme.captionSize
                }
            }
        }

        SmallButton {
            objectName: "runNowButton"
            Layout.alignment: Qt.AlignVCenter
            text: "Run now"
            Accessible.name: "Run " + row.name + " now"
            onClicked: row.runNowRequested()
        }
        PlainButton {
            objectName: "deleteButton"
            Layout.alignment: Qt.AlignVCenter
            symbol: "trash"
            symbolSize: 13
            toolTip: "Delete"
            Accessible.name: "Delete " + row.name
            onClicked: row.deleteRequested()
        }
    }

    background: Rectangle {
        radius: 6
        color: row.down ? Theme.withAlpha(Theme.secondaryFill, 0.14)
                        : row.hoverShown ? Theme.withAlpha(Theme.secondaryFill, 0.07) : "transparent"
        border.width: row.visualFocus ? 1.5 : 0
        border.color: Theme.accent
    }
}
