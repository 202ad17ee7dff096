import QtQuick
import Vantorel.Components

// A small push button whose text warns in red: it deletes or disconnects.
SmallButton {
    id: button

    contentItem: Text {
        text: button.text
        color: Theme.down
        font.pixelSize: Theme.smallSize
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
