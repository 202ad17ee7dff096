import QtQuick

// A popup menu on the theme's raised surface, as wide as its widest item (up
// to what the popover can hold). It opens in the window's top layer, below its
// anchor and inside the window, and closes on a press outside it, on Escape
// and after a choice. Up and Down move between the items, Return chooses.
// Items are MenuRow and ThemedMenuSeparator, declared inside or inserted.
Item {
    id: menu

    property real maximumWidth: 320
    property real padding: 4
    property real margins: 4
    readonly property bool opened: _open
    readonly property int count: column.children.length
    // The highlighted row, -1 for none
    property int currentIndex: -1
    default property alias contentData: column.data

    signal aboutToShow()
    signal closed()

    readonly property real widestItem: {
        let widest = 0
        for (let i = 0; i < column.children.length; ++i)
            widest = Math.max(widest, column.children[i].implicitWidth)
        return widest
    }
    readonly property real menuWidth: Math.min(maximumWidth, Math.max(140, widestItem + 2 * padding))

    property bool _open: false
    property Item _anchor
    // Where popup() asked the top left corner to be, in the window
    property point _at
    readonly property real _layerWidth: parent ? parent.width : 0
    readonly property real _layerHeight: parent ? parent.height : 0
    property Item _previousFocus

    visible: _open
    z: 100000
    // What a popup() offset can be computed from; the items lay out the panel
    width: menuWidth
    height: panel.height

    function itemAt(index) {
        return index >= 0 && index < column.children.length ? column.children[index] : null
    }
    function addItem(item) { insertItem(column.children.length, item) }
    function insertItem(index, item) {
        if (!item)
            return
        // Indexes move: no row stays highlighted by mistake
        currentIndex = -1
        const before = itemAt(index)
        item.parent = column
        item.menu = menu
        if (before && before !== item)
            item.stackBefore(before)
    }
    function removeItem(item) {
        currentIndex = -1
        if (item && item.parent === column) {
            item.highlighted = false
            item.parent = null
        }
    }

    // Opens with the top left corner at (x, y) of `anchor`
    function popup(anchor, x, y) {
        const layer = anchor && anchor.Window.contentItem
        if (!layer)
            return
        aboutToShow()
        _anchor = anchor
        parent = layer
        _at = anchor.mapToItem(layer, x || 0, y || 0)
        currentIndex = -1
        if (!_open)
            _previousFocus = anchor.Window.activeFocusItem
        _open = true
        // Rows hidden until now: lay them out before anyone reaches for them
        column.forceLayout()
        panel.forceActiveFocus()
    }
    function open() { popup(_anchor || menu.parent, 0, 0) }
    function close() {
        if (!_open)
            return
        _open = false
        currentIndex = -1
        // Back to where focus was, or to the menu's button: never left in the closed panel
        const back = _previousFocus && _previousFocus !== panel && _previousFocus.visible && _previousFocus.enabled
            ? _previousFocus : _anchor && _anchor.activeFocusOnTab && _anchor.visible ? _anchor : null
        if (back)
            back.forceActiveFocus()
        else
            panel.focus = false
        _previousFocus = null
        closed()
    }

    function _selectable(item) {
        return item && item.visible && item.enabled && !item.separator
    }
    function _step(delta) {
        const n = column.children.length
        let i = currentIndex
        for (let k = 0; k < n; ++k) {
            i = i < 0 ? (delta > 0 ? 0 : n - 1) : (i + delta + n) % n
            if (_selectable(column.children[i])) {
                currentIndex = i
                flick.ensureVisible(column.children[i])
                return
            }
        }
    }
    function _trigger(item) {
        if (!_selectable(item))
            return
        close()
        item.triggered()
    }

    onCurrentIndexChanged: {
        for (let i = 0; i < column.children.length; ++i)
            column.children[i].highlighted = (i === currentIndex)
    }

    // A window that hides takes its open menu with it
    Connections {
        target: menu.Window.window
        function onVisibleChanged() {
            if (!menu.Window.window.visible)
                menu.close()
        }
    }

    // Anything outside the panel closes the menu and goes no further
    MouseArea {
        objectName: "outside"
        x: menu.parent ? -menu.x : 0
        y: menu.parent ? -menu.y : 0
        width: menu.parent ? menu.parent.width : 0
        height: menu.parent ? menu.parent.height : 0
        acceptedButtons: Qt.AllButtons
        // Takes the hover too: nothing under an open menu looks hovered
        hoverEnabled: true
        onPressed: menu.close()
        onWheel: (wheel) => wheel.accepted = true
    }

    Rectangle {
        id: panel
        objectName: "panel"
        // Below the anchor, pushed back inside the window where it would leave it
        x: Math.max(menu.margins, Math.min(menu._at.x, menu._layerWidth - width - menu.margins))
        y: Math.max(menu.margins, Math.min(menu._at.y, menu._layerHeight - height - menu.margins))
        width: menu.menuWidth
        height: Math.min(implicitHeight, menu._layerHeight - 2 * menu.margins)
        implicitHeight: column.implicitHeight + 2 * menu.padding
        radius: 7
        color: Theme.raised
        border.color: Theme.separator

        Accessible.role: Accessible.PopupMenu

        Keys.onShortcutOverride: (event) => event.accepted = (event.key === Qt.Key_Escape)
        Keys.onPressed: (event) => {
            switch (event.key) {
            case Qt.Key_Escape: menu.close(); break
            case Qt.Key_Down: menu._step(1); break
            case Qt.Key_Up: menu._step(-1); break
            case Qt.Key_Home: menu.currentIndex = -1; menu._step(1); break
            case Qt.Key_End: menu.currentIndex = -1; menu._step(-1); break
            case Qt.Key_Return:
            case Qt.Key_Enter:
            case Qt.Key_Space: menu._trigger(menu.itemAt(menu.currentIndex)); break
            case Qt.Key_Tab:
            case Qt.Key_Backtab: break
            default: return
            }
            event.accepted = true
        }

        // Presses between the rows stay in the menu
        MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons }

        Flickable {
            id: flick
            anchors.fill: parent
            anchors.margins: menu.padding
            clip: contentHeight > height
            interactive: contentHeight > height
            boundsBehavior: Flickable.StopAtBounds
            contentWidth: width
            contentHeight: column.implicitHeight

            function ensureVisible(item) {
                if (item.y < contentY)
                    contentY = item.y
                else if (item.y + item.height > contentY + height)
                    contentY = item.y + item.height - height
            }

            Column {
                id: column
                width: flick.width
                Component.onCompleted: {
                    for (let i = 0; i < children.length; ++i)
                        children[i].menu = menu
                }
            }
        }
    }
}
