import QtQuick
import QtTest
import Vantorel.Components
import Vantorel.Popover

// Renders every component in both themes. The pictures go to the folder in
// VANTOREL_QML_SHOTS when it is set, to be looked at.
Rectangle {
    id: root
    width: 400
    height: 360
    color: Theme.window

    ListModel {
        id: chat
        ListElement { role: "user"; text: "Hi"; html: "Hi"; isLast: false }
        ListElement {
            role: "assistant"; isLast: true
            text: "Visibility is 42% (+2.3pp)."
            html: "Visibility is <b>42%</b> (<i>+2.3pp</i>). See <code>get_brand_report</code> or <a href=\"https://example.com\">the report</a>.\n  Indented line"
        }
    }

    Component { id: header; PopoverHeader { width: 336; projectNames: ["Acme Running Shoes", "Other"]; projectName: "Acme Running Shoes"; checkedIndex: 0; connectionState: "connected"; connectionText: "Peec AI"; connectOffered: false; shortcutsEnabled: false } }
    Component { id: headerOff; PopoverHeader { width: 336; shortcutsEnabled: false } }
    Component { id: headerConnecting; PopoverHeader { width: 336; projectNames: ["A very long project name that will not fit at all in the header"]; projectName: "A very long project name that will not fit at all in the header"; connectionState: "connecting"; connectionText: "Connecting…"; connectOffered: false; shortcutsEnabled: false } }
    Component { id: rings; MetricRingRow { width: 336; height: implicitHeight; rings: [
        { label: "Visibility", progress: 0.42, centerText: "42%", deltaText: "+2.3pp", deltaSign: "up" },
        { label: "Share of Voice", progress: 0.18, centerText: "18%", deltaText: "-1.5pp", deltaSign: "down" },
        { label: "Sentiment", progress: 0.64, centerText: "64", deltaText: "-0", deltaSign: "zero" }] } }
    Component { id: ringsCompact; MetricRingRow { width: 336; height: implicitHeight; compact: true; rings: [
        { label: "Visibility", progress: 1, centerText: "100%", deltaText: "+12.3pp", deltaSign: "up" },
        { label: "Share of Voice", progress: 0.0, centerText: "0%", deltaText: "-1.5pp", deltaSign: "down" },
        { label: "Sentiment", progress: 0.64, centerText: "—" }] } }
    Component { id: placeholders; MetricRingRow { width: 336; height: implicitHeight; placeholders: true } }
    Component { id: action; TopActionRow { width: 336; title: "Publish a comparison page for trail running shoes and more"; scoreText: "87" } }
    Component { id: chatView; ChatView { width: 336; height: 220; model: chat; status: "Thinking…" } }
    Component { id: banner; ApprovalBanner { width: 336; message: "The assistant wants to call get_brand_report for the project Acme Running Shoes, which needs your approval."; toolName: "get_brand_report" } }
    Component { id: chips; ChipsRow { chips: chipList; chipsEnabled: true } }
    Component { id: chipsOff; ChipsRow { chips: chipList; chipsEnabled: false } }
    readonly property var chipList: [{ symbol: "sun.max", title: "Morning Brief" },
                                     { symbol: "chart.line.uptrend.xyaxis", title: "Top Movers" }]
    Component { id: inputIdle; InputRow { width: 336 } }
    Component { id: inputGenerating; InputRow { width: 336; generating: true; text: "Show me top movers" } }
    Component { id: popoverEmpty; PopoverPreview { withMessages: false } }
    Component { id: popoverChat; PopoverPreview { withMessages: true } }
    Component { id: popoverApproval; PopoverPreview { withMessages: true; pendingApproval: true; generating: true } }
    Component { id: popoverOffline; PopoverPreview { withMessages: false; connected: false } }
    Component { id: popoverLoading; PopoverPreview { withMessages: false; loading: true; generating: true } }

    TestCase {
        name: "Render"
        when: windowShown

        function cleanup() { Theme.dark = false }

        function test_render_data() {
            const rows = []
            const items = {
                header: header, headerOff: headerOff, headerConnecting: headerConnecting, rings: rings,
                ringsCompact: ringsCompact, placeholders: placeholders, action: action, chatView: chatView,
                banner: banner, chips: chips, chipsOff: chipsOff, inputIdle: inputIdle,
                inputGenerating: inputGenerating, popoverEmpty: popoverEmpty, popoverChat: popoverChat,
                popoverApproval: popoverApproval, popoverOffline: popoverOffline, popoverLoading: popoverLoading
            }
            for (const name in items) {
                // rings ease in over 0.9 s; the input's placeholder types for a while
                const settle = /rings|popover/i.test(name) ? 1000 : /input/.test(name) ? 400 : 50
                for (const dark of [false, true]) {
                    const file = name + (dark ? "-dark" : "-light")
                    rows.push({ tag: file, component: items[name], dark: dark, file: file, settle: settle })
                }
            }
            return rows
        }

        function test_render(data) {
            Theme.dark = data.dark
            const frame = createTemporaryQmlObject("import QtQuick; Rectangle { x: 8; y: 8 }", root)
            const item = createTemporaryObject(data.component, frame)
            frame.width = Qt.binding(() => item.width + 16)
            frame.height = Qt.binding(() => item.height + 16)
            frame.color = Theme.window
            item.x = 8
            item.y = 8
            verify(item.width > 0 && item.height > 0, "has a size")
            wait(data.settle)
            const image = grabImage(frame)
            compare(image.width, Math.ceil(frame.width))
            if (typeof shotsDir === "string" && shotsDir.length > 0)
                image.save(shotsDir + "/" + data.file + ".png")
        }

        function test_menus_data() {
            return [
                { tag: "projectMenu-light", menu: "projectMenu", button: "projectPicker", dark: false },
                { tag: "projectMenu-dark", menu: "projectMenu", button: "projectPicker", dark: true },
                { tag: "settingsMenu-light", menu: "settingsMenu", button: "settingsButton", dark: false },
                { tag: "settingsMenu-dark", menu: "settingsMenu", button: "settingsButton", dark: true },
            ]
        }
        function test_menus(data) {
            Theme.dark = data.dark
            const item = createTemporaryObject(header, root, { x: 12, y: 12 })
            const menu = findChild(item, data.menu)
            mouseClick(findChild(item, data.button))
            tryVerify(() => menu.opened)
            mouseMove(menu.itemAt(menu.count - 1))
            wait(50)
            const image = grabImage(root)
            verify(image.width > 0)
            if (typeof shotsDir === "string" && shotsDir.length > 0)
                image.save(shotsDir + "/" + data.tag + ".png")
            menu.close()
            tryVerify(() => !menu.visible)
        }
    }
}
