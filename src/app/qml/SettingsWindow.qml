import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The settings window with its three panes.
ApplicationWindow {
    id: settingsWindow
    objectName: "settingsWindow"
    title: "Vantorel Settings"
    width: 480
    height: 360
    minimumWidth: 480
    minimumHeight: 360

    header: TabBar {
        id: tabs
        TabButton { text: "General" }
        TabButton { text: "Peec AI" }
        TabButton { text: "Routines" }
    }

    StackLayout {
        anchors.fill: parent
        anchors.margins: 16
        currentIndex: tabs.currentIndex
        Label { text: "General settings"; verticalAlignment: Text.AlignTop }
        Label { text: "Peec AI connection"; verticalAlignment: Text.AlignTop }
        Label { text: "Routines"; verticalAlignment: Text.AlignTop }
    }
}
