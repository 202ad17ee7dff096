import QtQuick
import QtQuick.Controls.Basic

MenuSeparator {
    verticalPadding: 4
    contentItem: Rectangle {
        implicitHeight: 1
        color: Theme.separator
    }
}
