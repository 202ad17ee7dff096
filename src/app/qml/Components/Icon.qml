import QtQuick
import Vantorel.Core
import "symbols.js" as Symbols

// One symbol of the interface, tinted. `symbol` takes the names the views use
// ("gearshape", "arrowtriangle.up.fill", ...).
SymbolIcon {
    id: icon

    property string symbol
    property real size: 16

    width: size
    height: size
    implicitWidth: size
    implicitHeight: size
    themeName: Symbols.themeName(symbol)
    source: symbol.length > 0 && Symbols.fileName(symbol).length > 0
            ? Qt.resolvedUrl(Symbols.fileName(symbol)) : ""
    color: Theme.text
    Accessible.ignored: true
}
