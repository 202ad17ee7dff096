#pragma once
// The application's store: the four record types and the steps that lay out
// their tables. The one place where chat and routine records meet.
#include "platform/store/store.h"

#include <memory>

namespace vantorel {

Schema modelSchema();

// Opens the application's store (by default the one in the XDG data dir).
// Throws StoreError; the shell reports "Could not open the store: "
// followed by its description.
std::unique_ptr<Store> openModelStore(const QString &path = Store::defaultPath(),
                                      std::chrono::milliseconds lockWait = Store::kBriefLockWait);

} // namespace vantorel
