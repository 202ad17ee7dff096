import QtQuick
import QtQuick.Layouts
import Vantorel.Components
import Vantorel.Popover

// The popover's content assembled from the view components with made-up data,
// for pictures and for trying the layout without the application.
Rectangle {
    id: preview

    property bool withMessages: true
    property bool generating: false
    property bool connected: true
    property bool pendingApproval: false
    property bool loading: false

    width: 360
    height: 320
    color: Theme.window
    radius: 10
    border.color: Theme.separator

    ListModel {
        id: messages
        ListElement {
            role: "user"; isLast: false
            text: "How's my brand doing this week?"
            html: "How&#39;s my brand doing this week?"
        }
        ListElement {
            role: "assistant"; isLast: true
            text: "Visibility rose to 42% (+2.3pp). Share of voice slipped to 18%.\n• Push the comparison page\n• See https://example.com/report"
            html: "Visibility rose to <b>42%</b> (+2.3pp). Share of voice <i>slipped</i> to 18%.\n• Push the <code>comparison</code> page\n• See <a href=\"https://example.com/report\">the report</a>"
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10

        PopoverHeader {
            Layout.fillWidth: true
            projectNames: ["Acme Running Shoes", "Acme Outdoor"]
            projectName: "Acme Running Shoes"
            checkedIndex: 0
            connectionState: preview.connected ? "connected" : "disconnected"
            connectionText: preview.connected ? "Peec AI" : "Click to connect"
            connectOffered: !preview.connected
            shortcutsEnabled: false
        }

        Item { Layout.fillHeight: true; visible: !preview.withMessages }

        MetricRingRow {
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            compact: preview.withMessages
            placeholders: preview.loading
            rings: preview.loading ? [] : [
                { label: "Visibility", progress: 0.42, centerText: "42%", deltaText: "+2.3pp", deltaSign: "up" },
                { label: "Share of Voice", progress: 0.18, centerText: "18%", deltaText: "-1.5pp", deltaSign: "down" },
                { label: "Sentiment", progress: 0.64, centerText: "64", deltaText: "0", deltaSign: "zero" }
            ]
        }

        TopActionRow {
            Layout.fillWidth: true
            title: "Publish a comparison page for trail shoes"
            scoreText: "87"
            generating: preview.generating
        }

        ChatView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: preview.withMessages
            model: preview.withMessages ? messages : null
            status: preview.generating ? "Thinking…" : ""
            generating: preview.generating
        }

        Item { Layout.fillHeight: true; visible: !preview.withMessages }

        ApprovalBanner {
            Layout.fillWidth: true
            visible: preview.pendingApproval
            message: "The assistant wants to read the brand report for Acme Running Shoes."
            toolName: "get_brand_report"
        }

        ChipsRow {
            chips: [{ symbol: "sun.max", title: "Morning Brief" },
                    { symbol: "chart.line.uptrend.xyaxis", title: "Top Movers" }]
            chipsEnabled: preview.connected && !preview.generating
        }

        InputRow {
            objectName: "inputRow"
            Layout.fillWidth: true
            generating: preview.generating
            canSend: text.trim().length > 0
            onTextEdited: (value) => text = value
        }
    }
}
