/*
 * Writes a startup id into a property of an X11 window through Qt's own xcb connection. Both atoms
 * are looked up by name first, each with a round trip to the server.
 */
#include "app/shell/x11_startup_id.h"

#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>

namespace vantorel {
namespace {

xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    // The 0 means the atom is created if the server does not know the name yet.
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, uint16_t(qstrlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    // xcb allocates replies with malloc and leaves them to the caller; free() accepts the null of
    // a failed request.
    std::free(reply);
    return value;
}

} // namespace

bool setX11StartupId(QWindow *window, const QByteArray &startupId)
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !window || startupId.isEmpty())
        return false;
    xcb_connection_t *connection = x11->connection();
    const xcb_atom_t property = atom(connection, "_NET_STARTUP_ID");
    const xcb_atom_t utf8 = atom(connection, "UTF8_STRING");
    if (property == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE)
        return false;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window->winId()), property, utf8, 8,
                        uint32_t(startupId.size()), startupId.constData());
    // xcb buffers requests, so without this the property could reach the server late.
    xcb_flush(connection);
    return true;
}

} // namespace vantorel
