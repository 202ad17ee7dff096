pragma Singleton
import QtQuick

// Colours and type sizes of the popover and the settings window. The window
// that owns the theme setting binds `dark`; everything else only reads.
QtObject {
    id: theme

    property bool dark: false

    function withAlpha(c, a) {
        return Qt.rgba(c.r, c.g, c.b, c.a * a)
    }

    // Surfaces and text
    readonly property color window: dark ? "#252528" : "#f3f3f4"
    readonly property color raised: dark ? "#323236" : "#ffffff"
    readonly property color text: dark ? "#ececee" : "#1d1d1f"
    readonly property color secondaryText: dark ? "#a1a1a8" : "#66666d"
    readonly property color separator: dark ? "#48484e" : "#d4d4d8"
    // "Secondary colour" as a fill: the secondary text colour at a given opacity
    readonly property color secondaryFill: secondaryText
    readonly property color accent: dark ? "#3d8ef7" : "#0a64d6"
    readonly property color accentText: "#ffffff"

    // Ring tints
    readonly property color cyan: dark ? "#5ac8f5" : "#19a9e0"
    readonly property color pink: dark ? "#ff4f7a" : "#f0245a"
    readonly property color green: dark ? "#32d74b" : "#1fb73a"

    // Up and down are read as text, so the light variants are darker than the tints
    readonly property color up: dark ? "#4ade64" : "#16813a"
    readonly property color down: dark ? "#ff6b63" : "#d0241b"
    readonly property color yellow: dark ? "#ffd60a" : "#d9a400"
    readonly property color orange: dark ? "#ff9f0a" : "#e07800"

    // Connection dot
    readonly property color connected: dark ? "#32d74b" : "#28b845"
    readonly property color connecting: dark ? "#ffd60a" : "#e8b800"
    readonly property color disconnected: dark ? "#ff453a" : "#e5342a"

    // Fills derived from the secondary colour
    readonly property color userBubble: withAlpha(secondaryFill, 0.18)
    readonly property color assistantBubble: withAlpha(secondaryFill, 0.08)
    readonly property color chipFill: withAlpha(secondaryFill, 0.12)
    readonly property color fieldFill: withAlpha(secondaryFill, 0.12)
    readonly property color hoverFill: withAlpha(secondaryFill, 0.16)
    readonly property color selection: dark ? "#2f5a92" : "#b3d3fb"

    // The outline colours of the input row, in order and back to the first
    readonly property var outlineColors: [
        Qt.rgba(1.0, 0.4, 0.45, 1), Qt.rgba(0.9, 0.35, 0.85, 1), Qt.rgba(0.45, 0.45, 1.0, 1),
        Qt.rgba(0.3, 0.8, 1.0, 1), Qt.rgba(1.0, 0.65, 0.3, 1), Qt.rgba(1.0, 0.4, 0.45, 1)
    ]

    // Type sizes in pixels
    readonly property int captionSize: 10
    readonly property int footnoteSize: 11
    readonly property int smallSize: 11
    readonly property int bodySize: 13
    readonly property int titleSize: 22
    readonly property string monoFamily: "monospace"
}
