#pragma once
// Raising a window on X11 with the startup id another program handed over.
#include <QByteArray>

class QWindow;

namespace vantorel {

// Sets _NET_STARTUP_ID on `window`, so the window manager's focus-stealing
// rule sees the user's click that started it; false when not on X11.
bool setX11StartupId(QWindow *window, const QByteArray &startupId);

} // namespace vantorel
