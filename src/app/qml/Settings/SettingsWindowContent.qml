import QtQuick
import QtQuick.Layouts
import Vantorel.Components

// The settings window's content: a tab bar over the three panes. The panes
// are reached through `general`, `peec` and `routines` for their properties
// and signals. The owner rebuilds this item when the theme changes, so every
// pane starts afresh on the first tab.
Rectangle {
    id: content

    property alias currentIndex: tabs.currentIndex
    readonly property alias general: generalPane
    readonly property alias peec: peecPane
    readonly property alias routines: routinesPane

    implicitWidth: 480
    implicitHeight: 360
    color: Theme.window

    QtObject {
        id: tabs
        property int currentIndex: 0
    }

    // The Peec AI pane loads what is missing each time it comes into view;
    // both data panes are told when they leave it
    property int _shownPane: -1
    function _paneShown() {
        const shown = visible && Window.window && Window.window.visible ? currentIndex : -1
        const before = _shownPane
        _shownPane = shown
        if (before === 1 && shown !== 1)
            peecPane.disappeared()
        if (before === 2 && shown !== 2)
            routinesPane.disappeared()
        if (shown === 1)
            peecPane.appeared()
        if (shown === 2 && before !== 2)
            routinesPane.appeared()
    }
    onCurrentIndexChanged: _paneShown()
    Component.onCompleted: _paneShown()
    Connections {
        target: content.Window.window
        function onVisibleChanged() { content._paneShown() }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: tabRow.implicitHeight + 12
            color: Theme.dark ? Qt.darker(Theme.window, 1.12) : Qt.darker(Theme.window, 1.03)

            Row {
                id: tabRow
                objectName: "tabBar"
                anchors.centerIn: parent
                spacing: 4
                Accessible.role: Accessible.PageTabList
                Accessible.name: "Settings"

                Repeater {
                    model: [
                        { title: "General", symbol: "gear" },
                        { title: "Peec AI", symbol: "link" },
                        { title: "Routines", symbol: "calendar.badge.clock" }
                    ]
                    // Our own button: a Controls button puts back its push-button role for a screen reader
                    delegate: ButtonBase {
                        id: tab
                        required property var modelData
                        required property int index
                        readonly property bool selected: tabs.currentIndex === index

                        objectName: "tab" + index
                        text: modelData.title
                        width: Math.max(72, contentItem.implicitWidth + 16)
                        height: 44
                        Accessible.role: Accessible.PageTab
                        Accessible.name: text
                        Accessible.selectable: true
                        Accessible.selected: selected
                        onClicked: tabs.currentIndex = index
                        Keys.onLeftPressed: tabs.currentIndex = Math.max(0, tabs.currentIndex - 1)
                        Keys.onRightPressed: tabs.currentIndex = Math.min(2, tabs.currentIndex + 1)

                        contentItem: Column {
                            spacing: 2
                            Icon {
                                anchors.horizontalCenter: parent.horizontalCenter
                                symbol: tab.modelData.symbol
                                size: 18
                                color: tab.selected ? Theme.accent : Theme.secondaryText
                            }
                            Text {
                                anchors.horizontalCenter: parent.horizontalCenter
                                text: tab.text
                                color: tab.selected ? Theme.accent : Theme.text
                                font.pixelSize: Theme.smallSize
                                font.weight: tab.selected ? Font.DemiBold : Font.Normal
                            }
                        }
                        background: Rectangle {
                            radius: 6
                            color: tab.selected ? Theme.withAlpha(Theme.secondaryFill, 0.16)
                                                : tab.hovered ? Theme.withAlpha(Theme.secondaryFill, 0.08) : "transparent"
                            border.width: tab.visualFocus ? 1.5 : 0
                            border.color: Theme.accent
                        }
                    }
                }
            }
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.separator
        }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: tabs.currentIndex

            GeneralPane { id: generalPane; objectName: "generalPane" }
            PeecPane { id: peecPane; objectName: "peecPane" }
            RoutinesPane { id: routinesPane; objectName: "routinesPane" }
        }
    }
}
