import QtQuick
import QtTest
import Vantorel.Components

// The popover's own controls: keyboard activation, the popup menu, the
// scroll bar and the tool tip.
Rectangle {
    id: root
    width: 360
    height: 320
    color: Theme.window

    Component {
        id: buttonComponent
        SmallButton { x: 20; y: 20; text: "Allow" }
    }
    Component {
        id: menuHost
        Item {
            property alias menu: menu
            property alias anchor: anchor
            property int windowEscapes: 0
            anchors.fill: parent
            // The popover hides on Escape; an open menu takes the key first
            Shortcut { sequence: "Escape"; onActivated: parent.windowEscapes += 1 }
            PlainButton { id: anchor; objectName: "anchor"; x: 10; y: 10; text: "Menu" }
            // Pressed when a click went past the menu
            MouseArea { objectName: "below"; anchors.fill: parent; z: -1 }
            ThemedMenu {
                id: menu
                MenuRow { objectName: "first"; text: "Settings…"; shortcutText: "Ctrl+," }
                MenuRow { objectName: "off"; text: "Unavailable"; enabled: false }
                ThemedMenuSeparator {}
                MenuRow { objectName: "last"; text: "Quit Vantorel" }
            }
        }
    }
    Component {
        id: scrollHost
        Item {
            property alias view: view
            property alias bar: bar
            width: 200
            height: 100
            Flickable { id: view; anchors.fill: parent; contentHeight: 50 }
            VerticalScrollBar { id: bar; x: 200 - width; height: 100; flickable: view }
        }
    }
    Component {
        id: tipButton
        PlainButton { symbol: "trash"; toolTip: "Delete this routine and everything it wrote" }
    }
    SignalSpy { id: spy }

    function watch(target, signalName) {
        spy.target = null
        spy.signalName = signalName
        spy.target = target
        spy.clear()
    }

    TestCase {
        name: "ButtonBase"
        when: windowShown

        function test_keys_data() {
            return [
                { tag: "space", key: Qt.Key_Space, enabled: true, clicks: 1 },
                { tag: "return", key: Qt.Key_Return, enabled: true, clicks: 1 },
                { tag: "enter", key: Qt.Key_Enter, enabled: true, clicks: 1 },
                { tag: "other key", key: Qt.Key_A, enabled: true, clicks: 0 },
                { tag: "disabled", key: Qt.Key_Space, enabled: false, clicks: 0 },
            ]
        }
        function test_keys(data) {
            const button = createTemporaryObject(buttonComponent, root, { enabled: data.enabled })
            watch(button, "clicked")
            button.forceActiveFocus()
            keyPress(data.key)
            compare(button.down, data.clicks > 0, "held down until the key comes up")
            compare(spy.count, 0)
            keyRelease(data.key)
            compare(spy.count, data.clicks)
            verify(!button.down)
        }

        function test_clickTakesNoFocusTabDoes() {
            const button = createTemporaryObject(buttonComponent, root)
            watch(button, "clicked")
            mouseClick(button)
            compare(spy.count, 1)
            verify(!button.activeFocus)
            verify(!button.visualFocus)
            root.forceActiveFocus()
            keyClick(Qt.Key_Tab)
            verify(button.activeFocus)
            verify(button.visualFocus)
        }
    }

    TestCase {
        name: "ThemedMenu"
        when: windowShown

        function openMenu() {
            const host = createTemporaryObject(menuHost, root)
            mouseMove(root, root.width - 1, root.height - 1)    // no row under the pointer
            host.anchor.forceActiveFocus()
            host.menu.popup(host.anchor, 0, host.anchor.height + 2)
            verify(host.menu.opened)
            return host
        }

        function test_keyboard_data() {
            // the disabled row and the separator are skipped; the ends wrap round
            return [
                { tag: "down", keys: [Qt.Key_Down], chosen: "first" },
                { tag: "down twice", keys: [Qt.Key_Down, Qt.Key_Down], chosen: "last" },
                { tag: "wraps down", keys: [Qt.Key_Down, Qt.Key_Down, Qt.Key_Down], chosen: "first" },
                { tag: "up", keys: [Qt.Key_Up], chosen: "last" },
                { tag: "end then up", keys: [Qt.Key_End, Qt.Key_Up], chosen: "first" },
            ]
        }
        function test_keyboard(data) {
            const host = openMenu()
            const chosen = findChild(host, data.chosen)
            watch(chosen, "triggered")
            for (const key of data.keys)
                keyClick(key)
            verify(chosen.highlighted)
            keyClick(Qt.Key_Return)
            compare(spy.count, 1)
            verify(!host.menu.opened)
            verify(!host.menu.visible)
            verify(host.anchor.activeFocus, "focus goes back where it was")
        }

        function test_closesWithoutChoice_data() {
            return [ { tag: "escape" }, { tag: "outside click" } ]
        }
        function test_closesWithoutChoice(data) {
            const host = openMenu()
            const below = findChild(host, "below")
            const belowSpy = createTemporaryQmlObject("import QtTest; SignalSpy { signalName: 'pressed' }", root)
            belowSpy.target = below
            watch(findChild(host, "first"), "triggered")
            if (data.tag === "escape")
                keyClick(Qt.Key_Escape)
            else
                mouseClick(root, root.width - 10, root.height - 10)
            verify(!host.menu.opened)
            compare(spy.count, 0)
            compare(belowSpy.count, 0, "the closing press goes no further")
            compare(host.windowEscapes, 0, "Escape closed the menu, not the window")
        }

        function test_clickChooses() {
            const host = openMenu()
            const last = findChild(host, "last")
            watch(last, "triggered")
            mouseMove(last)
            verify(last.highlighted)
            mouseClick(last)
            compare(spy.count, 1)
            verify(!host.menu.opened)
        }

        function test_staysInsideWindow() {
            const host = createTemporaryObject(menuHost, root)
            host.anchor.x = root.width - host.anchor.width
            host.anchor.y = root.height - host.anchor.height
            host.menu.popup(host.anchor, 0, host.anchor.height + 2)
            const panel = findChild(host.menu, "panel")
            const at = panel.mapToItem(root, 0, 0)
            verify(at.x >= 0 && at.x + panel.width <= root.width, "x " + at.x)
            verify(at.y >= 0 && at.y + panel.height <= root.height, "y " + at.y)
            const last = findChild(host, "last")
            tryVerify(() => last.mapToItem(panel, 0, last.height).y <= panel.height, 1000, "every row inside the panel")
            verify(panel.mapToItem(root, 0, 0).y + panel.height <= root.height)
            host.menu.close()
        }
    }

    TestCase {
        name: "VerticalScrollBar"
        when: windowShown

        function test_onlyOnOverflow() {
            const host = createTemporaryObject(scrollHost, root)
            const view = host.view, bar = host.bar
            verify(!bar.visible)
            view.contentHeight = 400
            verify(bar.visible)
            const handle = findChild(bar, "handle")
            compare(handle.height, bar.track / 4)
            // dragged to the bottom, the content follows
            mouseDrag(handle, 3, 3, 0, bar.height)
            compare(view.contentY, 300)
            compare(handle.y + handle.height, bar.height - bar.padding)
            // a press on the track above the handle pages back up
            mouseClick(bar, 4, 4)
            compare(view.contentY, 200)
            view.contentHeight = 100
            verify(!bar.visible)
        }
    }

    TestCase {
        name: "HoverTip"
        when: windowShown

        function test_delayAndPlace_data() {
            return [ { tag: "left", x: 4, y: 150 }, { tag: "right edge", x: 336, y: 150 }, { tag: "top edge", x: 150, y: 2 } ]
        }
        function test_delayAndPlace(data) {
            const button = createTemporaryObject(tipButton, root, { x: data.x, y: data.y })
            const tip = findChild(button, "toolTip")
            mouseMove(button)
            wait(400)
            verify(!tip.visible, "not before the delay")
            tryVerify(() => tip.visible, 1000)
            const at = tip.mapToItem(root, 0, 0)
            verify(at.x >= 0 && at.x + tip.width <= root.width, "x " + at.x)
            verify(at.y >= 0 && at.y + tip.height <= root.height, "y " + at.y)
            const b = button.mapToItem(root, 0, 0)
            verify(at.y + tip.height <= b.y || at.y >= b.y + button.height, "does not cover the button")
            mouseMove(root, 200, 300)
            verify(!tip.visible)
        }
    }
}
