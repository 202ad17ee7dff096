import QtQuick
import QtTest
import Vantorel.Components
import Vantorel.Popover

// The popover's content used from the keyboard alone.
Item {
    id: root
    width: 360
    height: 560

    Component {
        id: previewComponent
        PopoverPreview { height: 560; pendingApproval: true }
    }

    TestCase {
        name: "PopoverKeyboard"
        when: windowShown

        function focused() {
            const item = root.Window.activeFocusItem
            const label = "text" // a button's or a field's, whichever has the focus
            return item ? (item.objectName || item[label] || "unnamed") : ""
        }
        function walk(key, modifiers, steps) {
            const seen = []
            for (let i = 0; i < steps; ++i) {
                keyClick(key, modifiers)
                seen.push(focused())
            }
            return seen
        }

        function test_tabReachesEveryControl() {
            const preview = createTemporaryObject(previewComponent, root)
            const row = findChild(preview, "inputRow")
            row.focusField()
            keyClick(Qt.Key_H)
            compare(row.text, "h")
            const order = ["sendButton", "projectPicker", "settingsButton",
                           "Publish a comparison page for trail shoes", "clearButton",
                           "denyButton", "allowButton", "chip0", "chip1", "field"]
            compare(walk(Qt.Key_Tab, Qt.NoModifier, order.length), order)
            const back = Array.from(order).slice(0, -1).reverse().concat(["field"])
            compare(walk(Qt.Key_Backtab, Qt.ShiftModifier, back.length), back)
        }

        // A choice in the project menu gives the focus back to where it was.
        function test_focusReturnsAfterTheProjectMenu_data() {
            return [
                { tag: "from the field", start: "field", key: Qt.Key_Return, back: "field" },
                { tag: "from the picker", start: "projectPicker", key: Qt.Key_Return, back: "projectPicker" },
                { tag: "closed with Escape", start: "field", key: Qt.Key_Escape, back: "field" },
            ]
        }
        function test_focusReturnsAfterTheProjectMenu(data) {
            const preview = createTemporaryObject(previewComponent, root)
            const picker = findChild(preview, "projectPicker")
            const menu = findChild(preview, "projectMenu")
            findChild(preview, data.start).forceActiveFocus()
            picker.clicked()
            verify(menu.opened)
            keyClick(Qt.Key_Down)
            keyClick(data.key)
            verify(!menu.opened)
            compare(focused(), data.back)
            // and the keys go on working there
            keyClick(Qt.Key_Tab)
            verify(focused() !== data.back && focused() !== "panel" && focused() !== "")
        }
    }
}
