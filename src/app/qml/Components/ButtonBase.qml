import QtQuick

// What every button here shares: hover, press, click, keyboard activation and
// focus by Tab (a click does not take focus), with a content item laid out
// inside the padding over a background that fills the button.
Item {
    id: control

    property string text
    property bool hoverEnabled: true
    property real padding: 0
    property real horizontalPadding: padding
    property real verticalPadding: padding
    property real leftPadding: horizontalPadding
    property real rightPadding: horizontalPadding
    property real topPadding: verticalPadding
    property real bottomPadding: verticalPadding
    property Item contentItem
    property Item background

    readonly property bool hovered: hoverEnabled && enabled && hover.hovered
    readonly property bool pressed: mouse.pressed || _keyPressed
    readonly property bool down: pressed
    // Focus only ever comes from the keyboard, so it is always worth showing
    readonly property bool visualFocus: activeFocus
    readonly property real availableWidth: Math.max(0, width - leftPadding - rightPadding)
    readonly property real availableHeight: Math.max(0, height - topPadding - bottomPadding)

    signal clicked()

    property bool _keyPressed: false
    property Item _shownContent
    property Item _shownBackground

    implicitWidth: Math.max(background ? background.implicitWidth : 0,
                            (contentItem ? contentItem.implicitWidth : 0) + leftPadding + rightPadding)
    implicitHeight: Math.max(background ? background.implicitHeight : 0,
                             (contentItem ? contentItem.implicitHeight : 0) + topPadding + bottomPadding)
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.focusable: true
    Accessible.onPressAction: if (control.enabled) control.clicked()

    onEnabledChanged: if (!enabled) _keyPressed = false
    onActiveFocusChanged: if (!activeFocus) _keyPressed = false

    function _isActivationKey(key) {
        return key === Qt.Key_Space || key === Qt.Key_Return || key === Qt.Key_Enter
    }
    Keys.onPressed: (event) => {
        if (!_isActivationKey(event.key) || event.modifiers & ~Qt.KeypadModifier)
            return
        event.accepted = true
        if (!event.isAutoRepeat)
            _keyPressed = true
    }
    Keys.onReleased: (event) => {
        if (!_isActivationKey(event.key) || !_keyPressed || event.isAutoRepeat)
            return
        event.accepted = true
        _keyPressed = false
        control.clicked()
    }

    function _place() {
        if (_shownBackground && _shownBackground !== background)
            _shownBackground.parent = null
        if (_shownContent && _shownContent !== contentItem)
            _shownContent.parent = null
        _shownBackground = background
        _shownContent = contentItem
        if (background) {
            background.parent = control
            background.z = -1
            background.x = 0
            background.y = 0
            background.width = Qt.binding(() => control.width)
            background.height = Qt.binding(() => control.height)
        }
        if (contentItem) {
            contentItem.parent = control
            contentItem.x = Qt.binding(() => control.leftPadding)
            contentItem.y = Qt.binding(() => control.topPadding)
            contentItem.width = Qt.binding(() => control.availableWidth)
            contentItem.height = Qt.binding(() => control.availableHeight)
        }
    }
    onContentItemChanged: _place()
    onBackgroundChanged: _place()
    Component.onCompleted: _place()

    HoverHandler {
        id: hover
        enabled: control.hoverEnabled
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        z: 1
        acceptedButtons: Qt.LeftButton
        onClicked: control.clicked()
    }
}
