import QtQuick
import QtQuick.Layouts
import QtQuick.Shapes
import Vantorel.Components

// The question field with its send button (a stop button while an answer
// streams), under a slowly turning gradient outline. Until the field is focused for the first time, the placeholder
// types out the suggestions one after another; after that it stays empty.
Item {
    id: input

    property string text                   // the prompt; edits come back through textEdited
    property bool generating: false
    property bool canStop: false
    property var suggestions: [
        "How's my brand doing this week?",
        "What should we do to improve visibility?",
        "Show me top movers",
        "Summarize my visibility trend"
    ]

    signal textEdited(string text)
    signal submitted()
    signal stopRequested()

    readonly property bool inputFocused: field.activeFocus
    property bool canSend: false           // the controller's word on the send button
    property string placeholderText: ""
    property bool typewriterStopped: false
    property real gradientAngle: 0
    readonly property real outlineOpacity: generating ? 0.9 : inputFocused ? 0.55 : 0.25
    readonly property alias field: field
    // On screen: in a window that is shown. Nothing below ticks otherwise.
    readonly property bool shown: visible && Window.window !== null && Window.visibility !== Window.Hidden

    // Focus given with the popover, not by the user: the typewriter goes on
    // until the user clicks, tabs into or types in the field.
    function focusField() {
        _givenFocus = true
        field.forceActiveFocus()
        _givenFocus = false
    }
    property bool _givenFocus: false

    implicitWidth: 336
    implicitHeight: Math.max(field.implicitHeight, 22) + 2 * 8

    Rectangle {
        anchors.fill: parent
        radius: 10
        color: Theme.fieldFill
    }

    // A 1.5-point ring along the rounded edge, filled with a conical gradient
    Shape {
        id: outline
        objectName: "outline"
        readonly property real inset: -0.75
        x: -1
        y: -1
        width: input.width + 2
        height: input.height + 2
        antialiasing: true
        opacity: input.outlineOpacity
        // Not in a hidden window, where the field loses its focus
        Behavior on opacity {
            enabled: input.shown
            NumberAnimation { duration: 450; easing.type: Easing.InOutQuad }
        }

        function roundedRect(x, y, w, h, r) {
            return "M " + (x + r) + " " + y + " H " + (x + w - r)
                 + " A " + r + " " + r + " 0 0 1 " + (x + w) + " " + (y + r)
                 + " V " + (y + h - r)
                 + " A " + r + " " + r + " 0 0 1 " + (x + w - r) + " " + (y + h)
                 + " H " + (x + r)
                 + " A " + r + " " + r + " 0 0 1 " + x + " " + (y + h - r)
                 + " V " + (y + r)
                 + " A " + r + " " + r + " 0 0 1 " + (x + r) + " " + y + " Z "
        }

        ShapePath {
            strokeWidth: -1
            fillRule: ShapePath.OddEvenFill
            fillGradient: ConicalGradient {
                centerX: outline.width / 2
                centerY: outline.height / 2
                // Qt turns counter-clockwise; the colours run and rotate clockwise
                angle: -input.gradientAngle
                GradientStop { position: 0.0; color: Theme.outlineColors[5] }
                GradientStop { position: 0.2; color: Theme.outlineColors[4] }
                GradientStop { position: 0.4; color: Theme.outlineColors[3] }
                GradientStop { position: 0.6; color: Theme.outlineColors[2] }
                GradientStop { position: 0.8; color: Theme.outlineColors[1] }
                GradientStop { position: 1.0; color: Theme.outlineColors[0] }
            }
            PathSvg {
                path: outline.roundedRect(0.25, 0.25, input.width + 1.5, input.height + 1.5, 10.75)
                    + outline.roundedRect(1.75, 1.75, input.width - 1.5, input.height - 1.5, 9.25)
            }
        }
    }

    // Six seconds a turn in steps of a twentieth of a second: smooth enough
    // for a soft gradient, and a third of the frames a per-frame animation
    // would draw. Only turns while someone can see it.
    Timer {
        id: spin
        interval: 50
        repeat: true
        running: input._started && input.shown
        onTriggered: input.gradientAngle = (input.gradientAngle + 360 * interval / 6000) % 360
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 8

        LineInput {
            id: field
            objectName: "field"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            leftPadding: 4
            enabled: !input.generating
            text: input.text
            placeholderText: input.placeholderText
            placeholderTextColor: Theme.secondaryText
            font.pixelSize: Theme.bodySize
            Accessible.name: "Question"
            onTextEdited: {
                input.stopTypewriter()
                input.textEdited(text)
            }
            onAccepted: input.submitted()
            onActiveFocusChanged: {
                if (activeFocus && !input._givenFocus)
                    input.stopTypewriter()
                // Disabled by the answer it just sent: the keyboard goes on at the stop button.
                else if (!activeFocus && input.generating)
                    toStopLater.start()
            }
            // After the change that moved the focus has settled.
            Timer {
                id: toStopLater
                interval: 0
                onTriggered: if (input.canStop) stopButton.forceActiveFocus()
            }
            TapHandler { onTapped: input.stopTypewriter() }
        }

        Item {
            Layout.preferredWidth: 22
            Layout.preferredHeight: 22
            Layout.alignment: Qt.AlignVCenter

            PlainButton {
                objectName: "sendButton"
                anchors.centerIn: parent
                visible: !input.generating
                enabled: input.canSend
                symbol: "arrow.up.circle.fill"
                symbolSize: 22
                color: Theme.accent
                padding: 0
                horizontalPadding: 0
                background: null
                Accessible.name: "Send"
                onClicked: input.submitted()
            }
            // While the answer streams: a stop button, reached by Tab like any other.
            PlainButton {
                id: stopButton
                objectName: "stopButton"
                anchors.centerIn: parent
                visible: input.canStop
                symbol: "stop.circle.fill"
                symbolSize: 22
                color: Theme.accent
                padding: 0
                horizontalPadding: 0
                background: null
                Accessible.name: "Stop"
                onClicked: input.stopRequested()
                // Gone with the answer's end: back to the field for the next question.
                onVisibleChanged: if (!visible && activeFocus)
                    toFieldLater.start()
                Timer {
                    id: toFieldLater
                    interval: 0
                    onTriggered: if (field.enabled) field.forceActiveFocus()
                }
            }
        }
    }

    // The placeholder typewriter: 55 ms a character, 1.6 s pause, 25 ms a
    // character back, then the next suggestion.
    property int _suggestion: 0
    property int _typedCount: 0
    property string _phase: "type"
    property bool _started: false

    Timer {
        id: typewriter
        repeat: false
        onTriggered: input._typewriterStep()
    }

    function _typewriterStep() {
        if (typewriterStopped || !suggestions || suggestions.length === 0)
            return
        const chars = Array.from(String(suggestions[_suggestion % suggestions.length]))
        if (_phase === "type") {
            if (_typedCount < chars.length) {
                _typedCount += 1
                placeholderText = chars.slice(0, _typedCount).join("")
                typewriter.interval = 55
            } else {
                _phase = "delete"
                typewriter.interval = 1600
            }
            typewriter.start()
            return
        }
        if (_typedCount > 0) {
            _typedCount -= 1
            placeholderText = chars.slice(0, _typedCount).join("")
            typewriter.interval = 25
            typewriter.start()
            return
        }
        _suggestion += 1
        _phase = "type"
        _typewriterStep()
    }

    function stopTypewriter() {
        typewriterStopped = true
        typewriter.stop()
        placeholderText = ""
    }

    function _firstShow() {
        if (_started)
            return
        _started = true
        if (!typewriterStopped)
            _typewriterStep()
    }
    Component.onCompleted: if (shown) _firstShow()
    // Hidden, the typewriter waits where it is and goes on when shown again.
    onShownChanged: {
        if (!shown)
            typewriter.stop()
        else if (_started && !typewriterStopped)
            typewriter.start()
        else
            _firstShow()
    }
}
