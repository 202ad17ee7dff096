#pragma once
// The tray's launch-at-login entry: it runs the vantorel command line found
// beside the tray in a build tree, else the installed one.
#include "platform/autostart/autostart.h"

namespace vantorel {
Autostart trayAutostart();
} // namespace vantorel
