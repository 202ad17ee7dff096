import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vantorel.Components

// The "Routines" pane: the routines newest first, each with its switch,
// texts and buttons; adding one; the empty state; the warning that
// notifications are off. Rows report by their position in `routines`.
//
// `routines`: a list model (or an array of maps) with the roles name,
// isEnabled, scheduleText, projectName, lastRunStatus ("" when there is no
// run, "succeeded", "failed" or "pending") and lastRunText (the relative time
// of the latest run, kept current by the model).
Item {
    id: pane

    property var routines: []
    property bool hasProjects: false
    property bool notificationsAuthorized: true
    // A sheet over the pane: the pointer's leaving is not seen meanwhile, so a
    // row's hover is taken as stale until the pointer moves again (else the
    // row keeps its grey hover background after the sheet closes).
    property bool covered: false
    property bool _hoverStale: false
    onCoveredChanged: _hoverStale = true

    signal addRequested()
    signal editRequested(int row)
    signal enabledToggled(int row, bool checked)
    signal runNow(int row)
    signal deleteRequested(int row)
    // Coming into view and leaving it; the window's content emits them
    signal appeared()
    signal disappeared()

    readonly property int count: list.count
    readonly property alias list: list

    function _entry(model) {
        return typeof model.modelData === "object" && model.modelData !== null ? model.modelData : model
    }
    function _text(value) {
        return value === undefined || value === null ? "" : String(value)
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            Text {
                text: "Routines"
                color: Theme.text
                font.pixelSize: Theme.bodySize + 1
                font.weight: Font.DemiBold
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Item { Layout.fillWidth: true }
            StatusLabel {
                id: notificationsOff
                objectName: "notificationsOff"
                Layout.fillWidth: false
                visible: !pane.notificationsAuthorized
                symbol: "bell.slash"
                text: "Notifications off"
                color: Theme.orange
                fontSize: Theme.footnoteSize
                Accessible.description: hint.text

                HoverHandler { id: warningHover }
                ToolTip {
                    id: hint
                    visible: warningHover.hovered
                    delay: 500
                    text: "Enable notifications in System Settings to receive routine results."
                }
            }
            PlainButton {
                objectName: "addButton"
                enabled: pane.hasProjects
                symbol: "plus"
                symbolSize: 14
                color: Theme.text
                toolTip: pane.hasProjects ? "Add a routine" : "Connect Peec AI to create routines"
                Accessible.name: toolTip
                // The hint says why it is disabled, so it shows then too
                HoverHandler { id: addHover; enabled: !parent.enabled }
                toolTipShown: toolTip.length > 0 && (hovered || addHover.hovered)
                onClicked: pane.addRequested()
            }
        }

        Item {
            objectName: "emptyState"
            visible: list.count === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            Accessible.role: Accessible.StaticText
            Accessible.name: "No routines yet"
            Accessible.description: emptyDescription.text

            Column {
                anchors.centerIn: parent
                width: Math.min(300, parent.width)
                spacing: 6

                Icon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    symbol: "calendar.badge.clock"
                    size: 34
                    color: Theme.secondaryText
                }
                Text {
                    objectName: "emptyTitle"
                    width: parent.width
                    text: "No routines yet"
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.text
                    font.pixelSize: Theme.bodySize + 2
                    font.weight: Font.DemiBold
                }
                Text {
                    id: emptyDescription
                    objectName: "emptyDescription"
                    width: parent.width
                    text: "Schedule a daily or weekly brief that arrives as a notification."
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.secondaryText
                    font.pixelSize: Theme.smallSize
                }
            }
        }

        ListView {
            id: list
            objectName: "routineList"
            visible: count > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 0
            boundsBehavior: Flickable.StopAtBounds
            model: pane.routines
            activeFocusOnTab: false
            keyNavigationEnabled: false
            HoverHandler { onPointChanged: pane._hoverStale = false }
            ScrollBar.vertical: ScrollBar {
                id: routinesScrollBar
                policy: list.contentHeight > list.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
                contentItem: Rectangle {
                    implicitWidth: 5
                    radius: 2.5
                    color: Theme.withAlpha(Theme.secondaryFill, 0.5)
                    opacity: routinesScrollBar.active ? 1 : 0
                }
            }

            delegate: Item {
                id: delegate
                required property var model
                required property int index
                readonly property var entry: pane._entry(model)

                width: ListView.view.width
                implicitHeight: routineRow.implicitHeight + 8

                RoutineRow {
                    id: routineRow
                    objectName: "routine" + delegate.index
                    width: parent.width
                    y: 4
                    name: pane._text(delegate.entry.name)
                    isEnabled: !!delegate.entry.isEnabled
                    scheduleText: pane._text(delegate.entry.scheduleText)
                    projectName: pane._text(delegate.entry.projectName)
                    lastRunStatus: pane._text(delegate.entry.lastRunStatus)
                    lastRunText: pane._text(delegate.entry.lastRunText)
                    lastRunStatusText: pane._text(delegate.entry.lastRunStatusText)
                    showsHover: !pane.covered && !pane._hoverStale
                    onEnabledToggled: checked => pane.enabledToggled(delegate.index, checked)
                    onRunNowRequested: pane.runNow(delegate.index)
                    onEditRequested: pane.editRequested(delegate.index)
                    onDeleteRequested: pane.deleteRequested(delegate.index)
                }
                Rectangle {
                    visible: delegate.index > 0
                    x: 8
                    width: parent.width - 16
                    height: 1
                    color: Theme.withAlpha(Theme.separator, 0.7)
                }

                // Tab into a row below the fold scrolls it into view
                readonly property bool holdsFocus: {
                    let item = delegate.Window.activeFocusItem
                    while (item && item !== delegate)
                        item = item.parent
                    return !!item
                }
                onHoldsFocusChanged: if (holdsFocus) ListView.view.positionViewAtIndex(index, ListView.Contain)
            }
        }
    }
}
