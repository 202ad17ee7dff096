#pragma once
// Plain-text output helpers shared by the commands.
#include <QJsonValue>
#include <QList>
#include <QStringList>

#include <optional>

namespace vantorel::cli {

// Rows of cells with each column as wide as its widest cell.
QString table(const QStringList &header, const QList<QStringList> &rows);
// The text, or "—" when absent.
QString orDash(const std::optional<QString> &text);
// Indented JSON of an array or an object.
QString jsonText(const QJsonValue &value);

} // namespace vantorel::cli
