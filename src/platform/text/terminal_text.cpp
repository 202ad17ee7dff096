/*
 * Replaces or removes the control and direction characters of a text, judging each UTF-16 unit by
 * itself. Replacement is one for one, so the length stays the same; the message form cuts first
 * and replaces afterwards.
 */
#include "platform/text/terminal_text.h"

#include "platform/error.h"

#include <algorithm>

namespace vantorel {

QString terminalSafe(const QString &text, TerminalLines lines)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Tested before the range below 0x20, which contains both characters and would turn them
        // into symbols.
        if (lines == TerminalLines::Multiple && (u == u'\n' || u == u'\t'))
            out += c;
        else if (u < 0x20)
            out += QChar(char16_t(0x2400 + u)); // Control Pictures: ␀ … ␟
        else if (u == 0x7f)
            out += QChar(char16_t(0x2421)); // ␡
        else if ((u >= 0x80 && u <= 0x9f) || (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069))
            out += QChar(QChar::ReplacementCharacter);
        else
            out += c;
    }
    return out;
}

QString withoutBidiControls(const QString &text)
{
    const auto isControl = [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069);
    };
    if (std::none_of(text.begin(), text.end(), isControl))
        return text;
    QString out = text;
    out.removeIf(isControl);
    return out;
}

QString terminalMessage(const QString &text, qsizetype limit)
{
    const QString cut = leftCodePoints(text, limit);
    // Compares the cut with the original, so the ellipsis comes on top of the limit.
    return terminalSafe(cut) + (cut.size() < text.size() ? QStringLiteral("\u2026") : QString());
}

} // namespace vantorel
