// Qt Wayland shell integration "vantorel-layer-shell": the popover becomes a
// layer surface (wlr-layer-shell), which the compositor sets against the
// screen's edges where the shell asks; every other window gets Qt's own
// xdg-shell surface. Wayland lets no client place its own window otherwise.
#include "app/shell/layer_shell/layer_surface_request.h"
#include "app/shell/layer_shell/qt_wayland_shell_api.h"

// The protocol names an argument "namespace".
#define namespace namespace_
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#undef namespace

#include <QEvent>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMargins>
#include <QPointer>
#include <QWindow>
#include <QtPlugin>
#include <QtWaylandClient/qwaylandclientextension.h>

#include <algorithm>
#include <memory>

namespace vantorel {
namespace {

Q_LOGGING_CATEGORY(lcLayerShell, "vantorel.layershell")

using QtWaylandClient::QWaylandDisplay;
using QtWaylandClient::QWaylandShellIntegration;
using QtWaylandClient::QWaylandShellSurface;
using QtWaylandClient::QWaylandWindow;

constexpr int kLayerShellVersion = 4;

// The compositor's zwlr_layer_shell_v1, bound from Qt's own registry.
class LayerShellGlobal : public QWaylandClientExtension {
public:
    LayerShellGlobal()
        : QWaylandClientExtension(kLayerShellVersion)
    {
    }
    ~LayerShellGlobal() override
    {
        if (!m_shell)
            return;
        if (zwlr_layer_shell_v1_get_version(m_shell) >= ZWLR_LAYER_SHELL_V1_DESTROY_SINCE_VERSION)
            zwlr_layer_shell_v1_destroy(m_shell);
        else
            wl_proxy_destroy(reinterpret_cast<wl_proxy *>(m_shell));
    }

    const wl_interface *extensionInterface() const override { return &zwlr_layer_shell_v1_interface; }
    void bind(wl_registry *registry, int id, int version) override
    {
        m_shell = static_cast<zwlr_layer_shell_v1 *>(
            wl_registry_bind(registry, id, &zwlr_layer_shell_v1_interface, std::min(version, kLayerShellVersion)));
    }

    // Binds now if the compositor lists the global (Qt would a turn later).
    zwlr_layer_shell_v1 *bindNow()
    {
        initialize();
        return m_shell;
    }

private:
    zwlr_layer_shell_v1 *m_shell = nullptr;
};

uint32_t layerAnchors(Qt::Edges edges)
{
    uint32_t anchors = 0;
    if (edges & Qt::TopEdge)
        anchors |= ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP;
    if (edges & Qt::BottomEdge)
        anchors |= ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM;
    if (edges & Qt::LeftEdge)
        anchors |= ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT;
    if (edges & Qt::RightEdge)
        anchors |= ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT;
    return anchors;
}

class LayerSurface : public QWaylandShellSurface {
public:
    LayerSurface(zwlr_layer_shell_v1 *shell, QWaylandWindow *window, QWindow *qwindow)
        : QWaylandShellSurface(window)
        , m_window(qwindow)
    {
        m_surface = zwlr_layer_shell_v1_get_layer_surface(shell, wlSurface(), nullptr, ZWLR_LAYER_SHELL_V1_LAYER_TOP,
                                                          "vantorel-popover");
        zwlr_layer_surface_v1_add_listener(m_surface, &kListener, this);
        // The compositor focuses it when shown and lets a click elsewhere
        // take the keyboard (a browser opened for a sign-in), which hides it
        // as on X11. Before version 4 there is only the exclusive grab.
        zwlr_layer_surface_v1_set_keyboard_interactivity(m_surface,
                                                         zwlr_layer_surface_v1_get_version(m_surface) >= 4
                                                             ? ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_ON_DEMAND
                                                             : ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_EXCLUSIVE);
        // Zero: moved off the panels' exclusive zones, reserving none itself.
        zwlr_layer_surface_v1_set_exclusive_zone(m_surface, 0);
        requestSize(qwindow->size());
        place();
        qwindow->installEventFilter(this);
        // The protocol's first commit carries no buffer; the compositor answers with a configure.
        wl_surface_commit(wlSurface());
    }

    ~LayerSurface() override
    {
        if (m_window)
            m_window->removeEventFilter(this);
        zwlr_layer_surface_v1_destroy(m_surface);
    }

    bool isExposed() const override { return m_configured || m_pendingSerial != 0; }

    bool handleExpose(const QRegion &region) override
    {
        // Nothing may be drawn before the first configure is acknowledged;
        // that configure exposes the whole window.
        return !isExposed() && !region.isEmpty();
    }

    void applyConfigure() override
    {
        if (m_configured && m_pendingSerial == m_appliedSerial)
            return;
        // The popover sizes itself and is anchored to no two opposite edges,
        // so the compositor only echoes a size asked for; one answering an
        // older request (the popover grew meanwhile) must not shrink it back.
        if (!m_pendingSize.isEmpty() && m_requestedSize.isEmpty())
            resizeFromApplyConfigure(m_pendingSize);
        zwlr_layer_surface_v1_ack_configure(m_surface, m_pendingSerial);
        m_appliedSerial = m_pendingSerial;
        m_configured = true;
    }

    void setWindowGeometry(const QRect &rect) override { requestSize(rect.size()); }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == QEvent::DynamicPropertyChange) {
            const QByteArray name = static_cast<QDynamicPropertyChangeEvent *>(event)->propertyName();
            if (name == kLayerAnchorsProperty || name == kLayerMarginsProperty) {
                place();
                // The new place takes effect with the surface's next commit.
                m_window->requestUpdate();
            }
        }
        return false;
    }

private:
    void requestSize(QSize size)
    {
        if (size.isEmpty() || size == m_requestedSize)
            return;
        m_requestedSize = size;
        zwlr_layer_surface_v1_set_size(m_surface, uint32_t(size.width()), uint32_t(size.height()));
    }

    void place()
    {
        if (!m_window)
            return;
        const auto edges = Qt::Edges(m_window->property(kLayerAnchorsProperty).toInt());
        const auto margins = m_window->property(kLayerMarginsProperty).value<QMargins>();
        if (edges == m_edges && margins == m_margins)
            return;
        m_edges = edges;
        m_margins = margins;
        zwlr_layer_surface_v1_set_anchor(m_surface, layerAnchors(edges));
        zwlr_layer_surface_v1_set_margin(m_surface, margins.top(), margins.right(), margins.bottom(), margins.left());
        qCInfo(lcLayerShell) << "popover anchored to" << edges << "at" << margins;
    }

    void configured(uint32_t serial, QSize size)
    {
        m_pendingSerial = serial;
        m_pendingSize = size;
        if (m_configured) {
            // Later ones wait until Qt is not painting.
            applyConfigureWhenPossible();
            return;
        }
        applyConfigure();
        if (m_window && !m_window->size().isEmpty())
            window()->handleExpose(QRect(QPoint(), m_window->size()));
    }

    static void onConfigure(void *data, zwlr_layer_surface_v1 *, uint32_t serial, uint32_t width, uint32_t height)
    {
        static_cast<LayerSurface *>(data)->configured(serial, QSize(int(width), int(height)));
    }

    static void onClosed(void *data, zwlr_layer_surface_v1 *)
    {
        // The compositor took the surface away (its output went): the window is hidden, as if closed.
        if (QPointer<QWindow> window = static_cast<LayerSurface *>(data)->m_window)
            QMetaObject::invokeMethod(window, &QWindow::hide, Qt::QueuedConnection);
    }

    static constexpr zwlr_layer_surface_v1_listener kListener = {onConfigure, onClosed};

    QPointer<QWindow> m_window;
    zwlr_layer_surface_v1 *m_surface = nullptr;
    QSize m_requestedSize;
    Qt::Edges m_edges;
    QMargins m_margins;
    uint32_t m_pendingSerial = 0;
    uint32_t m_appliedSerial = 0;
    QSize m_pendingSize;
    bool m_configured = false;
};

// The QWindow a Qt Wayland window stands for. Its platform-window address
// comes from the library, which knows where that base sits in the object.
QWindow *windowOf(QWaylandWindow *window)
{
    struct Probe : QWaylandShellSurface {
        using QWaylandShellSurface::QWaylandShellSurface;
    };
    Probe probe(window);
    const QPlatformWindow *platform = probe.platformWindow();
    const auto windows = QGuiApplication::allWindows();
    const auto found =
        std::find_if(windows.cbegin(), windows.cend(), [platform](QWindow *w) { return w->handle() == platform; });
    return found == windows.cend() ? nullptr : *found;
}

class LayerShellIntegration : public QWaylandShellIntegration {
public:
    bool initialize(QWaylandDisplay *display) override
    {
        // Qt has read the list it was offered; processes started from here
        // (a browser for a sign-in) choose their own shell again.
        if (qgetenv("QT_WAYLAND_SHELL_INTEGRATION") == kOfferedShells)
            qunsetenv("QT_WAYLAND_SHELL_INTEGRATION");
        m_global = std::make_unique<LayerShellGlobal>();
        m_shell = m_global->bindNow();
        if (!m_shell) {
            qCInfo(lcLayerShell) << "the compositor offers no layer shell: the popover opens where it puts it";
            return false;
        }
        m_xdg.reset(QtWaylandClient::QWaylandShellIntegrationFactory::create(QStringLiteral("xdg-shell"), display));
        if (!m_xdg) {
            qCWarning(lcLayerShell) << "Qt's xdg-shell integration did not load";
            return false;
        }
        qCInfo(lcLayerShell) << "layer shell version" << zwlr_layer_shell_v1_get_version(m_shell)
                             << "places the popover";
        return true;
    }

    QWaylandShellSurface *createShellSurface(QWaylandWindow *window) override
    {
        QWindow *qwindow = windowOf(window);
        if (qwindow && qwindow->property(kLayerAnchorsProperty).isValid())
            return new LayerSurface(m_shell, window, qwindow);
        return m_xdg->createShellSurface(window);
    }

    void *nativeResourceForWindow(const QByteArray &resource, QWindow *window) override
    {
        return m_xdg->nativeResourceForWindow(resource, window);
    }

private:
    std::unique_ptr<LayerShellGlobal> m_global;
    zwlr_layer_shell_v1 *m_shell = nullptr;
    std::unique_ptr<QWaylandShellIntegration> m_xdg;
};

} // namespace

class LayerShellPlugin : public QtWaylandClient::QWaylandShellIntegrationPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID VANTOREL_SHELL_INTEGRATION_IID FILE "layer_shell.json")

public:
    QWaylandShellIntegration *create(const QString &, const QStringList &) override
    {
        // The classes above copy Qt 6.4's private layout; another Qt gets xdg-shell.
        if (!QByteArray(qVersion())
                 .startsWith(QByteArray::number(QT_VERSION_MAJOR) + '.' + QByteArray::number(QT_VERSION_MINOR) + '.')) {
            qCWarning(lcLayerShell) << "built for Qt" << QT_VERSION_STR << "but running" << qVersion()
                                    << ": the layer shell stays off";
            return nullptr;
        }
        return new LayerShellIntegration;
    }
};

} // namespace vantorel

#include "layer_shell_plugin.moc"
