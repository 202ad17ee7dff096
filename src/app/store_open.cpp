#include "store_open.h"

#include "platform/store/model_schema.h"

#include <memory>

namespace vantorel {
namespace {
std::unique_ptr<Store> &container()
{
    static std::unique_ptr<Store> store;
    return store;
}
} // namespace

bool openApplicationStore(QString *error)
{
    try {
        // A command line that is reading the store as the tray starts lets go
        // within moments; waiting here, before the event loop runs, is brief.
        container() = openModelStore(Store::defaultPath(), std::chrono::seconds(5));
        return true;
    } catch (const Error &e) {
        if (error)
            *error = e.description();
        return false;
    }
}

Store *applicationStore() { return container().get(); }
} // namespace vantorel
