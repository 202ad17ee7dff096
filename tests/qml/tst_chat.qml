import QtQuick
import QtTest
import Vantorel.Components
import Vantorel.Popover

Rectangle {
    id: root
    width: 360
    height: 320
    color: Theme.window

    Component {
        id: bubbleComponent
        ChatBubble { width: 336 }
    }
    Component {
        id: modelComponent
        ListModel { signal lastMessageChanged() }
    }
    Component {
        id: chatComponent
        ChatView { width: 336; height: 240 }
    }
    SignalSpy { id: linkSpy; signalName: "linkActivated" }
    SignalSpy { id: clearSpy; signalName: "clearRequested" }

    TestCase {
        name: "ChatBubble"
        when: windowShown

        function plainText(bubble) {
            const edit = findChild(bubble, "edit")
            return edit.getText(0, edit.length)
        }

        function test_richText_data() {
            return [
                { tag: "bold", html: "a <b>bold</b> word", plain: "a bold word", has: ["font-weight:700"] },
                { tag: "italic", html: "so <i>very</i> nice", plain: "so very nice", has: ["font-style:italic"] },
                { tag: "code", html: "call <code>list_projects()</code> now", plain: "call list_projects() now",
                  has: ["monospace"] },
                { tag: "link", html: "see <a href=\"https://example.com/r?a=1&amp;b=2\">the report</a>",
                  plain: "see the report", has: ["href=\"https://example.com/r?a=1&amp;b=2\""] },
                { tag: "markup characters that are not markdown",
                  html: "2 &lt; 3 &amp;&amp; *not bold* _x_ `y` [z](w) &lt;b&gt;no&lt;/b&gt; #hash",
                  plain: "2 < 3 && *not bold* _x_ `y` [z](w) <b>no</b> #hash", hasNot: ["font-weight:700", "href"] },
                { tag: "white space kept", html: "a   b\n    indented\n\n- not a list",
                  plain: "a   b\u2029    indented\u2029\u2029- not a list" },
            ]
        }
        function test_richText(data) {
            const bubble = createTemporaryObject(bubbleComponent, root, { html: data.html, text: data.plain })
            compare(plainText(bubble), data.plain)
            const serialised = findChild(bubble, "edit").text
            for (const needle of (data.has || []))
                verify(serialised.indexOf(needle) >= 0, needle + " in " + serialised)
            for (const needle of (data.hasNot || []))
                verify(serialised.indexOf(needle) < 0, needle + " not in " + serialised)
        }

        function test_links_data() {
            return [
                { tag: "https", url: "https://example.com/x", opens: true },
                { tag: "http", url: "http://example.com", opens: true },
                { tag: "upper-case scheme", url: "HTTPS://EXAMPLE.COM", opens: true },
                { tag: "javascript", url: "javascript:alert(1)", opens: false },
                { tag: "file", url: "file:///etc/passwd", opens: false },
                { tag: "mailto", url: "mailto:someone@example.com", opens: false },
                { tag: "own scheme", url: "vantorel://oauth-callback?code=x", opens: false },
                { tag: "relative", url: "report.html", opens: false },
                { tag: "http without colon", url: "httpx", opens: false },
            ]
        }
        function test_links(data) {
            const bubble = createTemporaryObject(bubbleComponent, root,
                                                 { html: "open <a href=\"" + data.url + "\">this link</a> please" })
            linkSpy.clear()
            linkSpy.target = bubble
            const edit = findChild(bubble, "edit")
            const r = edit.positionToRectangle(8)
            mouseClick(edit, r.x + 2, r.y + r.height / 2)
            compare(linkSpy.count, data.opens ? 1 : 0)
            if (data.opens)
                compare(linkSpy.signalArguments[0][0], data.url)
        }

        function test_sides_data() {
            return [
                { tag: "user short", role: "user", text: "Hi" },
                { tag: "user long", role: "user", text: "word ".repeat(80) },
                { tag: "assistant short", role: "assistant", text: "Hello" },
                { tag: "assistant long", role: "assistant", text: "word ".repeat(80) },
            ]
        }
        function test_sides(data) {
            const bubble = createTemporaryObject(bubbleComponent, root, { role: data.role, html: data.text })
            const background = findChild(bubble, "background")
            if (data.role === "user") {
                fuzzyCompare(background.x + background.width, bubble.width, 0.5)
                verify(background.x >= 32, "leading space " + background.x)
            } else {
                compare(background.x, 0)
                verify(bubble.width - background.width >= 32, "trailing space")
            }
            verify(background.height >= findChild(bubble, "edit").contentHeight + 14)
        }
    }

    TestCase {
        name: "ChatView"
        when: windowShown

        // Bubbles of uneven heights, as a real chat has: estimates from the first rows are wrong.
        function fill(model, n) {
            for (let i = 0; i < n; ++i) {
                const text = "Message " + i + " " + "lorem ipsum ".repeat(i % 7 === 3 ? 40 : 1 + i % 5)
                model.append({ role: i % 2 ? "assistant" : "user", text: text, html: text, isLast: i === n - 1 })
            }
        }
        function lastBottomVisible(view) {
            const list = view.list
            const last = list.itemAtIndex(list.count - 1)
            return last !== null && last.y + last.height <= list.contentY + list.height + 1
                && last.y + last.height > list.contentY
        }
        function statusVisible(view) {
            const footer = view.list.footerItem
            return footer.y + footer.height <= view.list.contentY + view.list.height + 1
        }
        function grow(model, times) {
            for (let i = 0; i < times; ++i) {
                const grown = model.get(model.count - 1).text + " more streamed text".repeat(6)
                model.setProperty(model.count - 1, "text", grown)
                model.setProperty(model.count - 1, "html", grown)
                wait(20)
            }
        }

        function test_scrollsWhenLastMessageChanges() {
            const model = createTemporaryObject(modelComponent, root)
            const view = createTemporaryObject(chatComponent, root, { model: model })
            fill(model, 12)
            const list = view.list
            list.forceLayout()
            tryVerify(() => list.contentHeight > list.height)
            const top = list.contentY
            model.lastMessageChanged()
            tryVerify(() => lastBottomVisible(view), 2000)
            verify(list.contentY > top)

            // a reply growing inside the last message keeps its end and the status in view
            wait(200)   // the scroll's own easing ends
            view.status = "Thinking…"
            grow(model, 8)
            tryVerify(() => lastBottomVisible(view) && statusVisible(view), 1000)

            // ... until the user scrolls up: then the list stays where the user put it
            mouseWheel(list, list.width / 2, list.height / 2, 0, 240)
            tryVerify(() => !list.moving, 2000)
            verify(!view.following)
            const before = list.contentY
            grow(model, 5)
            wait(100)
            compare(list.contentY, before)
            verify(!lastBottomVisible(view))

            // another thread switched in, same number of messages
            model.clear()
            fill(model, 12)
            list.contentY = list.originY
            model.lastMessageChanged()
            tryVerify(() => lastBottomVisible(view), 2000)
        }

        // A long thread loaded while the popover is hidden, as at the first show after start;
        // then a sent prompt and its growing answer.
        function test_longThread_data() {
            return [
                { tag: "60 messages", count: 60 },
                { tag: "2,000 messages", count: 2000 },
            ]
        }
        function test_longThread(data) {
            const model = createTemporaryObject(modelComponent, root)
            const view = createTemporaryObject(chatComponent, root, { model: model, visible: false })
            const list = view.list
            fill(model, data.count)
            model.lastMessageChanged()
            wait(50)
            view.visible = true
            tryVerify(() => lastBottomVisible(view), 2000, "the last message at the first show")
            // Not a blank list: a bubble sits in the middle of the view.
            verify(list.itemAt(list.width / 2, list.contentY + list.height / 2) !== null)

            model.append({ role: "user", text: "And now?", html: "And now?", isLast: false })
            model.append({ role: "assistant", text: "", html: "", isLast: true })
            view.status = "Thinking…"
            model.lastMessageChanged()
            tryVerify(() => list.itemAtIndex(list.count - 2) !== null
                      && lastBottomVisible(view) && statusVisible(view), 2000, "the new question after sending")
            const question = list.itemAtIndex(list.count - 2)
            verify(question.y >= list.contentY, "the question itself is in view")
            // No empty bubble beside "Thinking…"
            verify(!list.itemAtIndex(list.count - 1).visible)
            compare(list.itemAtIndex(list.count - 1).height, 0)

            grow(model, 10)
            tryVerify(() => lastBottomVisible(view) && statusVisible(view), 1000, "the growing answer")
        }

        function test_emptyListDoesNotScroll() {
            const model = createTemporaryObject(modelComponent, root)
            const view = createTemporaryObject(chatComponent, root, { model: model })
            const before = view.list.contentY
            model.lastMessageChanged()
            wait(200)
            compare(view.list.contentY, before)
        }

        function test_clearAndStatus() {
            const model = createTemporaryObject(modelComponent, root)
            fill(model, 2)
            const view = createTemporaryObject(chatComponent, root, { model: model, generating: true })
            const spy = clearSpy
            spy.clear()
            spy.target = view
            const clear = findChild(view, "clearButton")
            verify(!clear.enabled)
            mouseClick(clear)
            compare(spy.count, 0)
            view.generating = false
            mouseClick(clear)
            compare(spy.count, 1)

            const status = findChild(view.list.footerItem, "status")
            verify(!status.visible)
            view.status = "Thinking…"
            verify(status.visible)
            compare(status.text, "Thinking…")
        }
    }
}
