import QtQuick
import Vantorel.Components

// A small capsule with a count or a status word.
Rectangle {
    id: badge

    property string text

    implicitWidth: label.implicitWidth + 12
    implicitHeight: label.implicitHeight + 2
    radius: height / 2
    color: Theme.withAlpha(Theme.secondaryFill, 0.18)
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Text {
        id: label
        anchors.centerIn: parent
        text: badge.text
        color: Theme.secondaryText
        font.pixelSize: Theme.captionSize
        font.family: Theme.monoFamily
    }
}
