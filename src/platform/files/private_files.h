#pragma once
// The user's data and configuration are readable by the user alone: folders
// 0700, files 0600, whatever the umask.
#include <QString>

namespace vantorel {

// Creates the folder (and missing parents, as the XDG base-directory rules
// ask, 0700) and makes the folder itself 0700. Meant for the application's
// own folders. False when it cannot be created.
bool makePrivateDir(const QString &path);

// Creates the file empty when missing, and makes it 0600. False on failure,
// with the reason in `why` when given: anything but a regular file (a named
// pipe would block every reader) is refused without being opened for reading.
bool makePrivateFile(const QString &path, QString *why = nullptr);

// "a named pipe", "a directory"… for what is at `path` when it is not a
// regular file; empty when it is one or nothing is there.
QString notARegularFile(const QString &path);

} // namespace vantorel
