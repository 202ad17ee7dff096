#pragma once
// One interface symbol, drawn in one colour: the desktop icon theme's
// drawing when the theme has the name, else the bundled file.
#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace vantorel {

class SymbolIcon : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // A freedesktop icon name; empty or unknown to the theme: `source` is drawn.
    Q_PROPERTY(QString themeName READ themeName WRITE setThemeName NOTIFY themeNameChanged)
    // The bundled drawing (file: or qrc: url).
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    // Every opaque pixel takes this colour; its alpha is kept.
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit SymbolIcon(QQuickItem *parent = nullptr);

    QString themeName() const { return m_themeName; }
    void setThemeName(const QString &name);
    QUrl source() const { return m_source; }
    void setSource(const QUrl &source);
    QColor color() const { return m_color; }
    void setColor(const QColor &color);

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void themeNameChanged();
    void sourceChanged();
    void colorChanged();

protected:
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData &value) override;

private:
    void invalidate();
    QImage render(const QSize &pixels, qreal dpr) const;

    QString m_themeName;
    QUrl m_source;
    QColor m_color = Qt::black;
    // The tinted picture of the last paint, reused until something changes
    QImage m_cache;
};

} // namespace vantorel
