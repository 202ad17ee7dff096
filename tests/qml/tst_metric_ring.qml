import QtQuick
import QtTest
import Vantorel.Components
import Vantorel.Popover

Rectangle {
    id: root
    width: 360
    height: 200
    color: Theme.window

    Component {
        id: ringComponent
        MetricRing { label: "Visibility"; centerText: "42%" }
    }
    Component {
        id: rowComponent
        MetricRingRow { width: 336 }
    }

    TestCase {
        name: "MetricRing"
        when: windowShown

        function cleanup() { Theme.dark = false }

        // angle in degrees clockwise from 12 o'clock, on the middle of the stroke
        function pointOnRing(ring, degrees) {
            const gauge = findChild(ring, "gauge")
            const r = (ring.ringSize - ring.lineWidth) / 2
            const a = degrees * Math.PI / 180
            return gauge.mapToItem(ring, ring.ringSize / 2 + r * Math.sin(a), ring.ringSize / 2 - r * Math.cos(a))
        }

        function test_sizes_data() {
            return [
                { tag: "full", compact: false, size: 92, line: 8, font: 20, spacing: 6 },
                { tag: "compact", compact: true, size: 52, line: 5, font: 11, spacing: 3 },
            ]
        }
        function test_sizes(data) {
            const ring = createTemporaryObject(ringComponent, root, { compact: data.compact })
            compare(ring.ringSize, data.size)
            compare(ring.lineWidth, data.line)
            compare(ring.spacing, data.spacing)
            compare(findChild(ring, "gauge").width, data.size)
            compare(findChild(ring, "centerText").font.pixelSize, data.font)
        }

        function test_compactChangeAnimates() {
            const ring = createTemporaryObject(ringComponent, root, {})
            ring.compact = true
            verify(ring.ringSize > 52)
            tryCompare(ring, "ringSize", 52, 2000)
            compare(ring.lineWidth, 5)
        }

        function test_firstShowThenChange() {
            let start = Date.now()
            const ring = createTemporaryObject(ringComponent, root, { progress: 0.6 })
            compare(ring.displayProgress, 0)
            tryCompare(ring, "displayProgress", 0.6, 3000)
            verify(Date.now() - start >= 850, "first show eases over 0.9 s")
            fuzzyCompare(ring.arcSweep, 360 * 0.6, 0.05)

            start = Date.now()
            ring.progress = 0.2
            compare(ring.displayProgress, 0.6)
            tryCompare(ring, "displayProgress", 0.2, 3000)
            const took = Date.now() - start
            verify(took >= 350, "a change eases over 0.4 s, took " + took)
        }

        function test_arcRunsClockwiseFromTop() {
            const ring = createTemporaryObject(ringComponent, root, { progress: 0.25, tint: "#ff0000" })
            tryCompare(ring, "displayProgress", 0.25, 3000)
            const image = grabImage(ring)
            const filled = pointOnRing(ring, 45)
            const track = pointOnRing(ring, 225)
            const left = pointOnRing(ring, 315)
            verify(image.green(filled.x, filled.y) < 80, "arc drawn between 12 and 3 o'clock")
            verify(image.green(track.x, track.y) > 150, "only track at half past 7")
            verify(image.green(left.x, left.y) > 150, "only track between 9 and 12 o'clock")
            verify(image.red(track.x, track.y) > image.green(track.x, track.y) + 20, "track tinted")
        }

        function test_zeroStillShowsCap() {
            const ring = createTemporaryObject(ringComponent, root, { progress: 0, tint: "#ff0000" })
            wait(50)
            compare(ring.arcSweep, 0.36)
            const top = pointOnRing(ring, 0)
            verify(grabImage(ring).green(top.x, top.y) < 80, "a dot at 12 o'clock")
        }

        function test_delta_data() {
            return [
                { tag: "up", sign: "up", text: "+2.3pp", symbol: "arrowtriangle.up.fill", color: Theme.up },
                { tag: "down", sign: "down", text: "-1.5pp", symbol: "arrowtriangle.down.fill", color: Theme.down },
                { tag: "zero", sign: "zero", text: "+0.0pp", symbol: "minus", color: Theme.secondaryText },
                { tag: "negative zero", sign: "zero", text: "-0", symbol: "minus", color: Theme.secondaryText },
            ]
        }
        function test_delta(data) {
            for (const dark of [false, true]) {
                Theme.dark = dark
                const ring = createTemporaryObject(ringComponent, root, { deltaText: data.text, deltaSign: data.sign })
                const icon = findChild(ring, "deltaIcon")
                const text = findChild(ring, "deltaText")
                verify(findChild(ring, "deltaRow").visible)
                compare(icon.symbol, data.symbol)
                const expected = data.sign === "up" ? Theme.up : data.sign === "down" ? Theme.down : Theme.secondaryText
                verify(Qt.colorEqual(icon.color, expected), "icon colour " + icon.color)
                verify(Qt.colorEqual(text.color, expected), "text colour " + text.color)
                compare(text.text, data.text)
            }
        }

        function test_noDeltaRow() {
            const ring = createTemporaryObject(ringComponent, root, { deltaText: "", deltaSign: "up" })
            verify(!findChild(ring, "deltaRow").visible)
            verify(ring.implicitHeight < createTemporaryObject(ringComponent, root, { deltaText: "+3" }).implicitHeight)
        }

        function test_rowModes() {
            const row = createTemporaryObject(rowComponent, root, {})
            verify(!row.visible)
            row.placeholders = true
            verify(row.visible)
            const placeholder = findChild(row, "placeholder1")
            compare(placeholder.label, "—")
            compare(placeholder.centerText, "…")
            verify(!placeholder.hasDelta)
            verify(Qt.colorEqual(placeholder.tint, Theme.secondaryText))

            row.rings = [
                { label: "Visibility", progress: 0.42, centerText: "42%", deltaText: "+2.3pp", deltaSign: "up" },
                { label: "Share of Voice", progress: 0.18, centerText: "18%", deltaText: "-1.5pp", deltaSign: "down" },
                { label: "Sentiment", progress: 0.64, centerText: "64" },
            ]
            verify(findChild(row, "placeholder1") === null)
            const ring = findChild(row, "ring2")
            compare(ring.label, "Sentiment")
            verify(!ring.hasDelta)
            verify(Qt.colorEqual(findChild(row, "ring0").tint, Theme.cyan))
            verify(Qt.colorEqual(findChild(row, "ring1").tint, Theme.pink))
            verify(Qt.colorEqual(ring.tint, Theme.green))
            tryCompare(ring, "displayProgress", 0.64, 3000)

            // a new report moves the same rings instead of replaying the first show
            row.rings = [
                { label: "Visibility", progress: 0.5, centerText: "50%" },
                { label: "Share of Voice", progress: 0.2, centerText: "20%" },
                { label: "Sentiment", progress: 0.7, centerText: "70" },
            ]
            compare(findChild(row, "ring2"), ring)
            verify(ring.displayProgress > 0.6)
            tryCompare(ring, "displayProgress", 0.7, 3000)

            row.rings = []
            row.placeholders = false
            verify(!row.visible)
        }

        function test_rowSpacing_data() {
            return [ { tag: "full", compact: false, spacing: 18 }, { tag: "compact", compact: true, spacing: 10 } ]
        }
        function test_rowSpacing(data) {
            const row = createTemporaryObject(rowComponent, root, { placeholders: true, compact: data.compact })
            const a = findChild(row, "placeholder0"), b = findChild(row, "placeholder1")
            compare(b.x - (a.x + a.width), data.spacing)
            fuzzyCompare(a.width, b.width, 1)
        }
    }
}
