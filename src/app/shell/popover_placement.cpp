#include "app/shell/popover_placement.h"

#include <QMargins>

#include <algorithm>

namespace vantorel {
namespace {

// Space between the popover and the panel or the screen's edge.
constexpr int kMargin = 8;
// Panels report the click, not the icon's bounds: a square this far around it.
constexpr int kIconHalf = 12;
// The thickest panel expected, in logical pixels.
constexpr int kPanelThickness = 64;

} // namespace

PanelEdge panelEdge(std::optional<QPoint> icon, const QRect &screen, const QRect &available)
{
    if (icon) {
        // A click in a panel's reserved strip names that edge outright.
        if (icon->y() < available.top())
            return PanelEdge::Top;
        if (icon->y() > available.bottom())
            return PanelEdge::Bottom;
        if (icon->x() < available.left())
            return PanelEdge::Left;
        if (icon->x() > available.right())
            return PanelEdge::Right;
        // No strip reserved (no window manager to reserve it): a click within
        // a panel's thickness of the top or bottom is taken for a horizontal
        // panel, the common kind, even in a corner; otherwise the nearest edge.
        const int top = icon->y() - screen.top();
        const int bottom = screen.bottom() - icon->y();
        if (std::min(top, bottom) <= kPanelThickness)
            return top <= bottom ? PanelEdge::Top : PanelEdge::Bottom;
        const int left = icon->x() - screen.left();
        const int right = screen.right() - icon->x();
        if (std::min(left, right) <= kPanelThickness)
            return left <= right ? PanelEdge::Left : PanelEdge::Right;
        const int nearest = std::min({top, bottom, left, right});
        return nearest == top      ? PanelEdge::Top
               : nearest == bottom ? PanelEdge::Bottom
               : nearest == left   ? PanelEdge::Left
                                   : PanelEdge::Right;
    }
    const int reserved[] = {available.top() - screen.top(), screen.bottom() - available.bottom(),
                            available.left() - screen.left(), screen.right() - available.right()};
    const int *largest = std::max_element(std::begin(reserved), std::end(reserved));
    return *largest > 0 ? PanelEdge(largest - std::begin(reserved)) : PanelEdge::Top;
}

QRect placePopover(QSize preferred, std::optional<QPoint> icon, const QRect &screen, const QRect &available)
{
    const QRect area = available.isEmpty() ? screen : available;
    const QRect room = area.marginsRemoved(QMargins(kMargin, kMargin, kMargin, kMargin));
    const QSize size = preferred.boundedTo(room.size()).expandedTo(QSize(1, 1));
    const PanelEdge edge = panelEdge(icon, screen, area);
    const QRect iconRect =
        icon ? QRect(*icon - QPoint(kIconHalf, kIconHalf), QSize(2 * kIconHalf, 2 * kIconHalf)) : QRect();

    // Centred on the icon along the panel, away from it across; without a
    // click, at the far end of the panel, where trays usually sit.
    QPoint topLeft;
    switch (edge) {
    case PanelEdge::Top:
    case PanelEdge::Bottom:
        topLeft.setX(icon ? icon->x() - size.width() / 2 : room.right() + 1 - size.width());
        topLeft.setY(edge == PanelEdge::Top ? std::max(area.top(), icon ? iconRect.bottom() + 1 : area.top()) + kMargin
                                            : std::min(area.bottom() + 1, icon ? iconRect.top() : area.bottom() + 1) -
                                                  kMargin - size.height());
        break;
    case PanelEdge::Left:
    case PanelEdge::Right:
        topLeft.setY(icon ? icon->y() - size.height() / 2 : room.bottom() + 1 - size.height());
        topLeft.setX(edge == PanelEdge::Left
                         ? std::max(area.left(), icon ? iconRect.right() + 1 : area.left()) + kMargin
                         : std::min(area.right() + 1, icon ? iconRect.left() : area.right() + 1) - kMargin -
                               size.width());
        break;
    }
    QRect rect(topLeft, size);
    rect.moveLeft(std::clamp(rect.left(), room.left(), std::max(room.left(), room.right() + 1 - size.width())));
    rect.moveTop(std::clamp(rect.top(), room.top(), std::max(room.top(), room.bottom() + 1 - size.height())));
    return rect;
}

EdgeAnchoring anchorPopover(const QRect &popover, PanelEdge edge, const QRect &screen)
{
    EdgeAnchoring anchoring;
    const QPoint centre = popover.center();
    if (edge == PanelEdge::Top || edge == PanelEdge::Bottom) {
        if (edge == PanelEdge::Top) {
            anchoring.edges |= Qt::TopEdge;
            anchoring.margins.setTop(kMargin);
        } else {
            anchoring.edges |= Qt::BottomEdge;
            anchoring.margins.setBottom(kMargin);
        }
        if (centre.x() < screen.center().x()) {
            anchoring.edges |= Qt::LeftEdge;
            anchoring.margins.setLeft(std::max(kMargin, popover.left() - screen.left()));
        } else {
            anchoring.edges |= Qt::RightEdge;
            anchoring.margins.setRight(std::max(kMargin, screen.right() - popover.right()));
        }
    } else {
        if (edge == PanelEdge::Left) {
            anchoring.edges |= Qt::LeftEdge;
            anchoring.margins.setLeft(kMargin);
        } else {
            anchoring.edges |= Qt::RightEdge;
            anchoring.margins.setRight(kMargin);
        }
        if (centre.y() < screen.center().y()) {
            anchoring.edges |= Qt::TopEdge;
            anchoring.margins.setTop(std::max(kMargin, popover.top() - screen.top()));
        } else {
            anchoring.edges |= Qt::BottomEdge;
            anchoring.margins.setBottom(std::max(kMargin, screen.bottom() - popover.bottom()));
        }
    }
    return anchoring;
}

QSize fittedWindowSize(QSize preferred, const QRect &available, const QMargins &frame)
{
    const QSize room(available.width() - frame.left() - frame.right() - 2 * kMargin,
                     available.height() - frame.top() - frame.bottom() - 2 * kMargin);
    return preferred.boundedTo(room).expandedTo(QSize(1, 1));
}

} // namespace vantorel
