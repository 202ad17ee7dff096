/*
 * Paints a picture from the icon theme or a file as a silhouette in one colour. A setter given a
 * new value, a resize, or a change of window or pixel ratio goes through invalidate(), which drops
 * the cached image and schedules a repaint. paint() then has render() load and tint the picture at
 * the device's pixel size and keeps the result, so later paints just draw that image.
 */
#include "symbol_icon.h"

#include <QIcon>
#include <QImageReader>
#include <QPainter>
#include <QQuickWindow>

#include <cmath>

namespace vantorel {

namespace {

// Turns a qrc: url into the ":/..." form that QImageReader opens. Any other scheme that is not a
// local file gives an empty string, on which render() loads nothing.
QString localPath(const QUrl &url)
{
    if (url.scheme() == QLatin1String("qrc"))
        return QLatin1Char(':') + url.path();
    if (url.isLocalFile())
        return url.toLocalFile();
    // Relative paths and bare resource paths as QML hands them over
    return url.scheme().isEmpty() ? url.path() : QString();
}

} // namespace

SymbolIcon::SymbolIcon(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void SymbolIcon::setThemeName(const QString &name)
{
    if (name == m_themeName)
        return;
    m_themeName = name;
    invalidate();
    Q_EMIT themeNameChanged();
}

void SymbolIcon::setSource(const QUrl &source)
{
    if (source == m_source)
        return;
    m_source = source;
    invalidate();
    Q_EMIT sourceChanged();
}

void SymbolIcon::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    invalidate();
    Q_EMIT colorChanged();
}

void SymbolIcon::invalidate()
{
    m_cache = QImage();
    update();
}

void SymbolIcon::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size())
        invalidate();
}

void SymbolIcon::itemChange(ItemChange change, const ItemChangeData &value)
{
    // A window on another screen may have another pixel ratio
    if (change == ItemDevicePixelRatioHasChanged || change == ItemSceneChange)
        invalidate();
    QQuickPaintedItem::itemChange(change, value);
}

QImage SymbolIcon::render(const QSize &pixels, qreal dpr) const
{
    QImage image;
    // A name the theme has wins outright: `source` is then not tried, even if the theme's pixmap
    // comes out null.
    if (!m_themeName.isEmpty() && QIcon::hasThemeIcon(m_themeName)) {
        // pixmap() takes a logical size and multiplies it by dpr itself, so 30 pixels at 1.5 are
        // asked for as 20.
        image = QIcon::fromTheme(m_themeName).pixmap(pixels / dpr, dpr).toImage();
    } else if (const QString path = localPath(m_source); !path.isEmpty()) {
        QImageReader reader(path);
        QSize size = reader.size();
        if (size.isValid()) {
            // Scaling while decoding lets a vector file be drawn sharp at the final size. A 48x24
            // drawing in 32x32 pixels becomes 32x16.
            size.scale(pixels, Qt::KeepAspectRatio);
            reader.setScaledSize(size);
        }
        image = reader.read();
        if (!image.isNull() && !size.isValid())
            image = image.scaled(pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    if (image.isNull())
        return image;
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter tint(&image);
    // SourceIn keeps the picture's alpha and replaces its colour; a translucent m_color thins the
    // result further.
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(image.rect(), m_color);
    tint.end();
    // paint() compares this ratio with the window's; left at 1 for a file, the cache would be
    // rebuilt at every paint on a scaled screen.
    image.setDevicePixelRatio(dpr);
    return image;
}

void SymbolIcon::paint(QPainter *painter)
{
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // Rounded up so that a fraction is not lost: 20.5 wide at 1.5 is 30.75, hence 31 pixels.
    const QSize pixels(int(std::ceil(width() * dpr)), int(std::ceil(height() * dpr)));
    if (pixels.isEmpty())
        return;
    if (m_cache.isNull() || m_cache.devicePixelRatio() != dpr)
        m_cache = render(pixels, dpr);
    if (m_cache.isNull())
        return;
    // Centred, like a picture fitted into a square
    const QSizeF drawn = m_cache.deviceIndependentSize();
    const QPointF at((width() - drawn.width()) / 2, (height() - drawn.height()) / 2);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(QRectF(at, drawn), m_cache);
}

} // namespace vantorel
