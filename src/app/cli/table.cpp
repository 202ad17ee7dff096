#include "app/cli/table.h"

#include "platform/text/terminal_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace vantorel::cli {

QString table(const QStringList &header, const QList<QStringList> &serverRows)
{
    // Cells come from servers: nothing in them may steer the terminal.
    QList<QStringList> rows;
    for (const auto &row : serverRows) {
        QStringList cells;
        for (const QString &cell : row)
            cells << terminalSafe(cell);
        rows << cells;
    }
    QList<qsizetype> widths;
    for (const QString &h : header)
        widths << h.size();
    for (const auto &row : rows)
        for (qsizetype i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    auto line = [&widths](const QStringList &cells) {
        QString text;
        for (qsizetype i = 0; i < cells.size(); ++i) {
            if (i + 1 == cells.size())
                text += cells[i];
            else
                text += cells[i].leftJustified(widths[i]) + QStringLiteral("  ");
        }
        // Only the padding at the end goes: a leading blank is a column (the
        // marker of `projects`) or part of a name.
        qsizetype end = text.size();
        while (end > 0 && text.at(end - 1) == QLatin1Char(' '))
            --end;
        text.truncate(end);
        return text + QLatin1Char('\n');
    };
    QString text = line(header);
    for (const auto &row : rows)
        text += line(row);
    return text;
}

QString orDash(const std::optional<QString> &text) { return text.value_or(QStringLiteral("\u2014")); }

QString jsonText(const QJsonValue &value)
{
    // A value that is neither array nor object prints as an empty object.
    return QString::fromUtf8(value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Indented)
                                             : QJsonDocument(value.toObject()).toJson(QJsonDocument::Indented));
}

} // namespace vantorel::cli
