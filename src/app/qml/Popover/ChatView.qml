import QtQuick
import QtQuick.Layouts
import Vantorel.Components

// The chat area: the "Clear" row, then the messages with the turn's status
// under the last one. The list scrolls to the last message when the model says
// the last message is a different one (onLastMessageChanged, or a direct call
// to scrollToEnd()), and from then on keeps the end in view while the answer
// and the status grow, until the user scrolls away from the end.
Item {
    id: view

    // Roles: role ("user"/"assistant"), text, html, isLast
    property var model
    property string status
    property bool generating: false

    signal clearRequested()
    signal linkActivated(string url)

    readonly property alias list: list
    // Whether the end of the list is kept in view
    property bool following: true

    implicitWidth: 336
    implicitHeight: 200
    // However short the popover gets, the "Clear" row stays whole
    Layout.minimumHeight: clearRow.implicitHeight

    // SwiftUI's ease-out, over 0.15 s
    NumberAnimation {
        id: scrollAnimation
        target: list
        property: "contentY"
        duration: 150
        easing.type: Easing.BezierSpline
        easing.bezierCurve: [0.0, 0.0, 0.58, 1.0, 1.0, 1.0]
        onStopped: keepEndLater.start()
    }

    function scrollToEnd() {
        following = true
        if (list.count === 0)
            return
        scrollAnimation.stop()
        list.forceLayout()
        const from = list.contentY
        list.positionViewAtEnd()
        const to = list.contentY
        // Far away, the rows in between are only estimated: an animation over
        // them ends somewhere else, so the list jumps instead.
        if (!view.visible || list.height <= 0 || Math.abs(to - from) < 0.5 || Math.abs(to - from) > 2 * list.height)
            return
        list.contentY = from
        scrollAnimation.from = from
        scrollAnimation.to = to
        scrollAnimation.start()
    }

    // Rows laid out for real, a growing answer or status, a new size: the end stays in view.
    // Once per turn of the event loop, however many changes asked for it.
    Timer {
        id: keepEndLater
        interval: 0
        onTriggered: view._keepEnd()
    }

    function _keepEnd() {
        if (following && !scrollAnimation.running && list.count > 0 && !list.atYEnd)
            list.positionViewAtEnd()
    }

    Connections {
        target: view.model && typeof view.model === "object" ? view.model : null
        ignoreUnknownSignals: true
        function onLastMessageChanged() { view.scrollToEnd() }
    }

    // Over the list's right edge, outside its content, so it stays put while the list scrolls
    VerticalScrollBar {
        id: scrollBar
        objectName: "scrollBar"
        flickable: list
        x: list.x + list.width - width
        y: list.y
        height: list.height
        z: 1
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 4

        RowLayout {
            id: clearRow
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            PlainButton {
                objectName: "clearButton"
                text: "Clear"
                symbol: "trash"
                toolTip: "Clear chat"
                enabled: !view.generating
                onClicked: view.clearRequested()
            }
        }

        ListView {
            id: list
            objectName: "messages"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 10
            boundsBehavior: Flickable.StopAtBounds
            model: view.model

            onContentHeightChanged: keepEndLater.start()
            onHeightChanged: keepEndLater.start()
            onVisibleChanged: if (visible) keepEndLater.start()
            // The user takes over by moving the list; back at the end, it follows again.
            onMovementStarted: view.following = false
            onMovementEnded: view.following = atYEnd

            // Rows always leave room for the scroll bar, so showing it never rewraps them
            readonly property real rowWidth: width - 8

            delegate: ChatBubble {
                required property var model
                width: list.rowWidth
                role: model.role
                html: model.html
                text: model.plainText !== undefined ? model.plainText : model.text
                onLinkActivated: (url) => view.linkActivated(url)
            }

            footer: Item {
                width: list.rowWidth
                height: statusText.visible ? statusText.implicitHeight + 10 : 0
                Text {
                    id: statusText
                    objectName: "status"
                    y: 10
                    width: parent.width
                    visible: view.status.length > 0
                    text: view.status
                    wrapMode: Text.Wrap
                    color: Theme.secondaryText
                    font.pixelSize: Theme.smallSize
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }
}
