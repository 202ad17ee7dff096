#pragma once
// Where the popover goes: beside the tray icon on whichever screen edge its
// panel sits, always inside the screen's available area.
#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <optional>

namespace vantorel {

enum class PanelEdge { Top, Bottom, Left, Right };

// The edge of `screen` whose panel holds an icon at `icon`; without an icon,
// the edge where panels reserve the most room (the top when none does).
PanelEdge panelEdge(std::optional<QPoint> icon, const QRect &screen, const QRect &available);

// The popover's rectangle for a window that would like `preferred`: shrunk to
// the available area when it does not fit, beside the icon (a click inside
// it), or at the far end of the panel's edge when the click is unknown.
// All in the screen's logical coordinates.
QRect placePopover(QSize preferred, std::optional<QPoint> icon, const QRect &screen, const QRect &available);

// Where a compositor that places the popover itself (the layer shell) is
// asked to put it: against the panel's edge by the margin, since the
// compositor keeps it off the panel, and along that edge where `popover`
// (from placePopover) sits, measured from the nearer screen edge.
struct EdgeAnchoring {
    Qt::Edges edges;
    QMargins margins;
};
EdgeAnchoring anchorPopover(const QRect &popover, PanelEdge edge, const QRect &screen);

// The largest size up to `preferred` that leaves `frame` (a window manager's
// decoration) and a margin inside `available`.
QSize fittedWindowSize(QSize preferred, const QRect &available, const QMargins &frame);

} // namespace vantorel
