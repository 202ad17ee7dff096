#pragma once
// Opens the application's local store at start-up and keeps it for the process.
#include <QString>

namespace vantorel {
class Store;
// False with the error's description when the store cannot be opened.
bool openApplicationStore(QString *error);
// The store opened at start-up (the container every surface shares).
Store *applicationStore();
} // namespace vantorel
