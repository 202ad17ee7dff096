#include "store_open.h"

namespace vantorel {
bool openApplicationStore(QString *error)
{
    Q_UNUSED(error);
    return true;
}
} // namespace vantorel
