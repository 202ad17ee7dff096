#pragma once
// Opens the application's local store at start-up.
#include <QString>

namespace vantorel {
// False with the error's description when the store cannot be opened.
bool openApplicationStore(QString *error);
} // namespace vantorel
