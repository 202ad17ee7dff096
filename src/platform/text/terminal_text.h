#pragma once
// Text from servers (names, tool texts, error messages) made safe to print on
// a terminal: control characters and bidirectional overrides could move the
// cursor, rewrite the screen or reorder what the user reads.
#include <QString>

namespace vantorel {

enum class TerminalLines {
    One,      // a table cell or a one-line message: line breaks are shown too
    Multiple, // running text: line feeds and tabs are kept
};

// C0 controls and DEL become their visible symbols (␛, ␊, ␡…); C1 controls
// and the bidirectional embeddings, overrides and isolates (U+202A–U+202E,
// U+2066–U+2069) become U+FFFD.
QString terminalSafe(const QString &text, TerminalLines lines = TerminalLines::One);

// The text without bidirectional embeddings, overrides and isolates
// (U+202A–U+202E, U+2066–U+2069), for names and replies shown in windows and
// notifications: a stray override would reorder what follows it ("gnp.exe"
// read as "exe.png"). Each paragraph then takes its direction from its own
// letters.
QString withoutBidiControls(const QString &text);

// A server's message for one line: made safe and cut to `limit` code points,
// with "…" when something was cut.
QString terminalMessage(const QString &text, qsizetype limit = 500);

} // namespace vantorel
