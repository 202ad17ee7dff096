.pragma library

// Symbol names used by the interface -> [freedesktop icon name ("" when the
// naming spec has none), bundled file under icons/]. The desktop's icon theme
// wins when it has the name; the bundled drawing stands in otherwise.
var table = {
    "folder": ["folder-symbolic", "folder"],
    "chevron.down": ["", "chevron.down"],
    "checkmark": ["object-select-symbolic", "checkmark"],
    "gearshape": ["emblem-system-symbolic", "gearshape"],
    "gear": ["emblem-system-symbolic", "gearshape"],
    "lightbulb.fill": ["", "lightbulb.fill"],
    "arrow.up.right": ["", "arrow.up.right"],
    "trash": ["user-trash-symbolic", "trash"],
    "hand.raised.fill": ["", "hand.raised.fill"],
    "hand.raised": ["", "hand.raised.fill"],
    "arrow.up.circle.fill": ["", "arrow.up.circle.fill"],
    "stop.circle.fill": ["", "stop.circle.fill"],
    "arrowtriangle.up.fill": ["pan-up-symbolic", "arrowtriangle.up.fill"],
    "arrowtriangle.down.fill": ["pan-down-symbolic", "arrowtriangle.down.fill"],
    "minus": ["list-remove-symbolic", "minus"],
    "plus": ["list-add-symbolic", "plus"],
    "sun.max": ["weather-clear-symbolic", "sun.max"],
    "chart.line.uptrend.xyaxis": ["", "chart.line.uptrend.xyaxis"],
    "link": ["insert-link-symbolic", "link"],
    "calendar.badge.clock": ["", "calendar.badge.clock"],
    "checkmark.circle": ["", "checkmark.circle"],
    "checkmark.circle.fill": ["", "checkmark.circle.fill"],
    "xmark.circle.fill": ["", "xmark.circle.fill"],
    "exclamationmark.circle.fill": ["dialog-error-symbolic", "exclamationmark.circle.fill"],
    "clock": ["", "clock"],
    "bell.slash": ["notifications-disabled-symbolic", "bell.slash"],
    "nosign": ["action-unavailable-symbolic", "nosign"],
    "sparkles": ["", "sparkles"],
    "checkmark.shield": ["security-high-symbolic", "checkmark.shield"]
}

function themeName(symbol) {
    var entry = table[symbol]
    return entry ? entry[0] : ""
}

function fileName(symbol) {
    var entry = table[symbol]
    return entry ? "icons/" + entry[1] + ".svg" : ""
}
