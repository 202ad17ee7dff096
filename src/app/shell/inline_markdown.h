#pragma once
// Inline markdown of a chat message as rich text for a Qt text item.
#include <QString>

namespace vantorel {

struct RenderedMarkdown {
    QString html;
    // The same message as it reads, without its markup: what a screen reader says.
    QString plainText;
};

// Emphasis (* _ ** __), ~~strikethrough~~, character references (&amp;), code
// spans, [text](url) links and <url> autolinks; everything else is escaped,
// and white space and line breaks are kept. Only http and https targets
// become links: any other link shows its text alone. Markers without a
// partner stay as the characters they are. One parse gives both readings.
RenderedMarkdown renderInlineMarkdown(const QString &markdown);
QString inlineMarkdownToHtml(const QString &markdown);
QString inlineMarkdownToPlainText(const QString &markdown);

} // namespace vantorel
