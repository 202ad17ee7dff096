#pragma once
// The user's list of default applications (mimeapps.list), changed the way
// `xdg-mime default` does: one line added, every other line kept as it was.
#include <QByteArray>
#include <QString>

#include <optional>

namespace vantorel {

enum class MimeDefault { AlreadySet, Added, Failed };

// `text` with "mimeType=desktopId" added under [Default Applications]
// (the section is appended when missing), or nothing when that section
// already names a handler for the type: the user's choice is left alone.
std::optional<QByteArray> withDefaultHandler(const QByteArray &text, const QString &mimeType, const QString &desktopId);

// $XDG_CONFIG_HOME/mimeapps.list.
QString userMimeAppsListPath();

// Makes `desktopId` the handler of `mimeType` in the list at `path` unless
// one is set. The file is replaced atomically; one that exists but cannot be
// read is not touched.
MimeDefault setDefaultHandlerIfUnset(const QString &path, const QString &mimeType, const QString &desktopId);

} // namespace vantorel
