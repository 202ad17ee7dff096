import QtQuick
import Vantorel.Components

// One chat message. `html` is the message already turned into inline rich text
// (emphasis, code, links; everything else escaped). White space is kept; the
// text is selectable. Only http and https links leave through linkActivated.
Item {
    id: bubble

    property string role: "assistant"     // "user" or "assistant"
    property string html
    property string text                  // plain text, for screen readers

    signal linkActivated(string url)

    readonly property bool isUser: role === "user"
    readonly property real sideGap: 32
    readonly property real maxTextWidth: Math.max(0, width - sideGap - 2 * 10)

    // Links in the bubble's colours; code spans on a faint fill.
    readonly property string documentHtml:
        "<html><head><style>a { color: " + Theme.accent + "; } code { font-family: " + Theme.monoFamily
        + "; }</style></head><body><div style=\"white-space: pre-wrap\">" + html + "</div></body></html>"

    // An answer not yet begun shows no empty bubble: the status says "Thinking…"
    visible: html.length > 0
    implicitWidth: background.width + sideGap
    implicitHeight: visible ? background.height : 0

    function isWebLink(url) {
        return /^https?:/i.test(String(url).trim())
    }

    Rectangle {
        id: background
        objectName: "background"
        x: bubble.isUser ? bubble.width - width : 0
        width: edit.width + 2 * 10
        height: edit.height + 2 * 7
        radius: 10
        color: bubble.isUser ? Theme.userBubble : Theme.assistantBubble

        TextEdit {
            id: edit
            objectName: "edit"
            x: 10
            y: 7
            // As wide as the text wants, up to what the row leaves free
            width: Math.min(Math.ceil(implicitWidth), bubble.maxTextWidth)
            readOnly: true
            selectByMouse: true
            persistentSelection: false
            activeFocusOnPress: true
            textFormat: TextEdit.RichText
            wrapMode: TextEdit.Wrap
            text: bubble.documentHtml
            color: Theme.text
            selectionColor: Theme.selection
            selectedTextColor: Theme.text
            font.pixelSize: Theme.bodySize

            Accessible.role: Accessible.StaticText
            Accessible.name: bubble.text
            Accessible.description: bubble.isUser ? "You" : "Assistant"

            onLinkActivated: (link) => {
                if (bubble.isWebLink(link))
                    bubble.linkActivated(link)
            }

            HoverHandler {
                cursorShape: edit.hoveredLink.length > 0 ? Qt.PointingHandCursor : Qt.IBeamCursor
            }
        }
    }
}
