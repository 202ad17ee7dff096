/*
 * Converts inline markdown to rich text and, in the same parse, to the text as it reads without
 * markup. The parser first pairs square brackets, then cuts the source into nodes, then pairs the
 * emphasis runs among those nodes, and finally writes all nodes out in order. Code spans and links
 * become finished html while the nodes are made, and the text of a link goes through a second
 * parser that allows no links. Plain text stays raw until it is written, so it is escaped exactly
 * once.
 */
#include "app/shell/inline_markdown.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace vantorel {
namespace {

// Longer link targets are not links: keeps a hostile text from making every
// bracket scan to its end.
constexpr qsizetype kMaxLinkTargetLength = 2048;

bool isSpace(QChar c) { return c.isSpace(); }

bool isPunctuation(QChar c) { return c.isPunct() || c.isSymbol(); }

// Used for backslash escapes: before "*" the backslash disappears, before a letter or a long dash
// it stays as written.
bool isAsciiPunctuation(QChar c) { return c.unicode() < 128 && (c.isPunct() || c.isSymbol()); }

// Quotes are replaced too, because the result is also placed inside a quoted href attribute.
QString escaped(QStringView text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8);
    for (QChar c : text) {
        switch (c.unicode()) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The href for a web address, or nothing for any other kind of target.
std::optional<QString> webHref(const QString &target)
{
    // A host is required, so targets that consist of a scheme and a bare path are turned down
    // before the scheme is even compared.
    const QUrl url(target, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;
    // The encoded form is pure ASCII, so Latin-1 loses nothing; an "&" between query parameters
    // still has to be escaped for the attribute.
    return escaped(QString::fromLatin1(url.toEncoded(QUrl::FullyEncoded)));
}

// Character references as in CommonMark, with the named ones a model writes.
std::optional<QString> entity(QStringView s, qsizetype at, qsizetype *length)
{
    // Looks at ten characters of name at most, so a lone "&" costs a fixed amount however long the
    // text after it is.
    qsizetype end = at + 1;
    while (end < s.size() && end - at <= 10 && s[end] != u';')
        ++end;
    if (end >= s.size() || s[end] != u';' || end == at + 1)
        return std::nullopt;
    const QStringView body = s.mid(at + 1, end - at - 1);
    *length = end - at + 1;
    // The length is already set at this point even if the reference turns out invalid, so callers
    // may use it only together with a result. For "&#x41;" the digits are "41", read as
    // hexadecimal, which gives "A".
    if (body.front() == u'#') {
        const bool hex = body.size() > 1 && (body[1] == u'x' || body[1] == u'X');
        const QStringView digits = body.mid(hex ? 2 : 1);
        if (digits.isEmpty() || digits.size() > (hex ? 6 : 7))
            return std::nullopt;
        bool ok = false;
        const uint code = digits.toUInt(&ok, hex ? 16 : 10);
        if (!ok)
            return std::nullopt;
        // Zero, surrogates and values past the end of Unicode cannot stand as characters, so the
        // replacement character takes their place.
        if (code == 0 || code > 0x10FFFF || QChar::isSurrogate(code))
            return QString(QChar::ReplacementCharacter);
        const char32_t c = code;
        return QString::fromUcs4(&c, 1);
    }
    static const QHash<QString, QString> named = {
        {QStringLiteral("amp"), QStringLiteral("&")},         {QStringLiteral("lt"), QStringLiteral("<")},
        {QStringLiteral("gt"), QStringLiteral(">")},          {QStringLiteral("quot"), QStringLiteral("\"")},
        {QStringLiteral("apos"), QStringLiteral("'")},        {QStringLiteral("nbsp"), QStringLiteral("\u00a0")},
        {QStringLiteral("ndash"), QStringLiteral("\u2013")},  {QStringLiteral("mdash"), QStringLiteral("\u2014")},
        {QStringLiteral("hellip"), QStringLiteral("\u2026")}, {QStringLiteral("middot"), QStringLiteral("\u00b7")},
        {QStringLiteral("lsquo"), QStringLiteral("\u2018")},  {QStringLiteral("rsquo"), QStringLiteral("\u2019")},
        {QStringLiteral("ldquo"), QStringLiteral("\u201c")},  {QStringLiteral("rdquo"), QStringLiteral("\u201d")},
        {QStringLiteral("copy"), QStringLiteral("\u00a9")},   {QStringLiteral("reg"), QStringLiteral("\u00ae")},
        {QStringLiteral("trade"), QStringLiteral("\u2122")},  {QStringLiteral("euro"), QStringLiteral("\u20ac")},
    };
    // Names are case-sensitive. An unknown one returns nothing, and the caller then keeps the "&"
    // as ordinary text.
    const auto found = named.constFind(body.toString());
    if (found == named.constEnd())
        return std::nullopt;
    return *found;
}

// One piece of output in source order. A delimiter run starts as literal characters; pairing
// lowers its count and adds tags, and whatever count is left is written out as typed.
struct Node {
    enum Kind { Text, Html, Delimiter };
    Kind kind = Text;
    QString text;  // Text: raw; Html: ready to emit
    QString plain; // Html: what it reads as
    // Delimiter runs of * or _.
    QChar marker;
    int count = 0;    // characters not used by emphasis
    // Stays fixed while count shrinks, because the rule of three and the matching of tildes go by
    // the length as written.
    int original = 0; // run length as written
    bool canOpen = false;
    bool canClose = false;
    QStringList openTags;  // after the unused characters, outermost first
    QStringList closeTags; // before the unused characters, innermost first
};

class InlineParser {
public:
    // The source is viewed, not copied, so it must outlive the parser. Nodes are kept after a run,
    // so each parser is meant for a single run.
    InlineParser(QStringView source, bool allowLinks)
        : m_s(source)
        , m_allowLinks(allowLinks)
    {
    }

    // The rich text, and the same text as it reads without its markup.
    void run(QString *html, QString *plain)
    {
        // Without links the table stays empty and tokenize() treats "[" as an ordinary character.
        if (m_allowLinks)
            matchBrackets();
        tokenize();
        // Needs the complete node list, since a closer looks back at earlier runs by their index.
        processEmphasis();
        for (const Node &node : std::as_const(m_nodes)) {
            switch (node.kind) {
            case Node::Text:
                *html += escaped(node.text);
                *plain += node.text;
                break;
            case Node::Html:
                *html += node.text;
                *plain += node.plain;
                break;
            // Closing tags come first and opening tags last, with unused characters between them.
            // In "**a*" one star of the first run is left over, so it is written before the
            // opening em tag and lands outside the emphasis.
            case Node::Delimiter:
                *html += node.closeTags.join(QString());
                *html += QString(node.count, node.marker);
                *html += node.openTags.join(QString());
                *plain += QString(node.count, node.marker);
                break;
            }
        }
    }

private:
    // Must run before any other kind of node is appended, or the pending text would end up behind
    // it.
    void flushText()
    {
        if (m_text.isEmpty())
            return;
        m_nodes.append(Node{Node::Text, m_text});
        m_text.clear();
    }

    void addHtml(QString html, QString plain)
    {
        flushText();
        m_nodes.append(Node{Node::Html, std::move(html), std::move(plain)});
    }

    // Pairs every '[' with its ']' in one pass (escaped brackets do not count).
    void matchBrackets()
    {
        // A stack, so a "]" closes the nearest open "[": in "[a [b] c]" position 3 pairs with 5
        // and 0 with 8. Doing it once up front spares a search from every bracket.
        QList<qsizetype> open;
        for (qsizetype i = 0; i < m_s.size(); ++i) {
            const QChar c = m_s[i];
            if (c == u'\\') {
                ++i;
            } else if (c == u'[') {
                open.append(i);
            } else if (c == u']' && !open.isEmpty()) {
                m_closingBracket.insert(open.takeLast(), i);
            }
        }
    }

    // Each branch has to move i forward by at least one, or the loop would not end; the helpers
    // return the position to go on from.
    void tokenize()
    {
        const qsizetype n = m_s.size();
        qsizetype i = 0;
        while (i < n) {
            const QChar c = m_s[i];
            if (c == u'\\' && i + 1 < n && isAsciiPunctuation(m_s[i + 1])) {
                m_text += m_s[i + 1];
                i += 2;
            } else if (c == u'`') {
                i = codeSpan(i);
            } else if (c == u'[' && m_allowLinks) {
                i = link(i);
            } else if (c == u'<' && m_allowLinks) {
                i = autolink(i);
            } else if (c == u'*' || c == u'_' || c == u'~') {
                i = delimiterRun(i);
            } else if (qsizetype length = 0; const auto decoded = c == u'&' ? entity(m_s, i, &length) : std::nullopt) {
                // Decoded characters go straight into the text and are not looked at again, so a
                // star written as "&#42;" does not start emphasis, and a decoded "<" is escaped on
                // output.
                m_text += *decoded;
                i += length;
            } else {
                m_text += c;
                ++i;
            }
        }
        flushText();
    }

    qsizetype runLength(qsizetype at, QChar c) const
    {
        qsizetype end = at;
        while (end < m_s.size() && m_s[end] == c)
            ++end;
        return end - at;
    }

    // The closing run must have exactly the opening length: "``a`b``" skips the single backtick
    // and yields the code "a`b". The content is escaped but not parsed, so backslashes and stars
    // in it stay as they are.
    qsizetype codeSpan(qsizetype at)
    {
        const qsizetype length = runLength(at, u'`');
        const qsizetype contentStart = at + length;
        // Once a length is known to have no partner, further runs of it skip the scan, which would
        // otherwise go to the end of the text each time.
        if (!m_noClosingRun.contains(length)) {
            qsizetype j = contentStart;
            while (j < m_s.size()) {
                if (m_s[j] != u'`') {
                    ++j;
                    continue;
                }
                const qsizetype run = runLength(j, u'`');
                if (run == length) {
                    QStringView content = m_s.mid(contentStart, j - contentStart);
                    // One space on each side is padding, unless that is all there is.
                    if (content.size() >= 2 && content.front() == u' ' && content.back() == u' ' &&
                        !content.trimmed().isEmpty())
                        content = content.mid(1, content.size() - 2);
                    addHtml(QLatin1String("<code>") + escaped(content) + QLatin1String("</code>"), content.toString());
                    return j + run;
                }
                // A run of another length is skipped whole, so that part of it is not mistaken for
                // a closing run.
                j += run;
            }
            // Every later run of this length starts further on: it has no partner either.
            m_noClosingRun.insert(length);
        }
        // With no partner the whole run is text, and parsing resumes behind it, so a shorter part
        // of the run is not tried as an opener.
        m_text += m_s.mid(at, length);
        return contentStart;
    }

    // Handles "[text](target)". If the form does not fit, just the "[" becomes text and parsing
    // goes on right after it, so emphasis and code in the rest still work.
    qsizetype link(qsizetype at)
    {
        const qsizetype close = m_closingBracket.value(at, -1);
        if (close < 0 || close + 1 >= m_s.size() || m_s[close + 1] != u'(') {
            m_text += u'[';
            return at + 1;
        }
        // ( spaces? target spaces? ) with balanced parentheses in the target.
        qsizetype j = close + 2;
        while (j < m_s.size() && (m_s[j] == u' ' || m_s[j] == u'\t'))
            ++j;
        const qsizetype targetStart = j;
        int depth = 0;
        while (j < m_s.size() && j - targetStart <= kMaxLinkTargetLength) {
            const QChar c = m_s[j];
            // White space ends the target. Since a ")" must then follow, a form with a title after
            // the address does not become a link.
            if (isSpace(c) || c == u'<')
                break;
            // An escaped parenthesis is stepped over and does not change the depth.
            if (c == u'\\' && j + 1 < m_s.size() && isAsciiPunctuation(m_s[j + 1])) {
                j += 2;
                continue;
            }
            if (c == u'(') {
                ++depth;
            } else if (c == u')') {
                // In "(a(b)c)" the inner pair takes the depth to 1 and back to 0, and the last ")"
                // at depth 0 ends the target "a(b)c".
                if (depth == 0)
                    break;
                --depth;
            }
            ++j;
        }
        const qsizetype targetEnd = j;
        while (j < m_s.size() && (m_s[j] == u' ' || m_s[j] == u'\t'))
            ++j;
        // The length is tested again because the loop above can stop just past the limit as well
        // as at a real end.
        if (j >= m_s.size() || m_s[j] != u')' || depth != 0 || targetEnd - targetStart > kMaxLinkTargetLength) {
            m_text += u'[';
            return at + 1;
        }
        QString target;
        // Escapes and character references are decoded after the end is known, so a decoded ")"
        // cannot close the target early.
        for (qsizetype k = targetStart; k < targetEnd; ++k) {
            qsizetype length = 0;
            if (m_s[k] == u'\\' && k + 1 < targetEnd && isAsciiPunctuation(m_s[k + 1])) {
                // References are read from a view that stops at the target's end, so they cannot
                // borrow a semicolon from the text behind it.
                ++k;
            } else if (const auto decoded = m_s[k] == u'&' ? entity(m_s.first(targetEnd), k, &length) : std::nullopt) {
                target += *decoded;
                // One less than the length, because the loop's own step adds the last character.
                k += length - 1;
                continue;
            }
            target += m_s[k];
        }
        // No links inside a link's text.
        QString inner;
        QString innerPlain;
        // Emphasis inside the brackets is settled here on its own and cannot pair with runs
        // outside the link. As the inner parser has links off, this nests one level deep at most.
        InlineParser(m_s.mid(at + 1, close - at - 1), false).run(&inner, &innerPlain);
        if (const auto href = webHref(target))
            addHtml(QLatin1String("<a href=\"") + *href + QLatin1String("\">") + inner + QLatin1String("</a>"),
                    innerPlain);
        else
            addHtml(inner, innerPlain);
        return j + 1;
    }

    qsizetype autolink(qsizetype at)
    {
        qsizetype j = at + 1;
        // Stopping at the next "<" as well keeps a long row of such characters from being scanned
        // again from each one.
        while (j < m_s.size() && j - at <= kMaxLinkTargetLength && m_s[j] != u'>' && m_s[j] != u'<' && !isSpace(m_s[j]))
            ++j;
        if (j < m_s.size() && m_s[j] == u'>') {
            const QString target = m_s.mid(at + 1, j - at - 1).toString();
            if (const auto href = webHref(target)) {
                addHtml(QLatin1String("<a href=\"") + *href + QLatin1String("\">") + escaped(target) +
                            QLatin1String("</a>"),
                        target);
                return j + 1;
            }
        }
        // Anything but a complete web address leaves the "<" as text, so html tags in the source
        // show as typed.
        m_text += u'<';
        return at + 1;
    }

    // Decides from the characters on either side whether a run may open or close emphasis. In "2 *
    // 3" there is space on both sides, so the star does neither and is printed. In "*a*" the first
    // star has the text's edge before it and a letter after it, so it can open but not close.
    qsizetype delimiterRun(qsizetype at)
    {
        const QChar marker = m_s[at];
        const qsizetype length = runLength(at, marker);
        // The edges of the text count as white space.
        const QChar before = at > 0 ? m_s[at - 1] : QChar(u' ');
        const QChar after = at + length < m_s.size() ? m_s[at + length] : QChar(u' ');
        const bool leftFlanking =
            !isSpace(after) && (!isPunctuation(after) || isSpace(before) || isPunctuation(before));
        const bool rightFlanking =
            !isSpace(before) && (!isPunctuation(before) || isSpace(after) || isPunctuation(after));
        Node node;
        node.kind = Node::Delimiter;
        node.marker = marker;
        node.count = node.original = int(length);
        if (marker == u'~') {
            // Strikethrough is one or two tildes; longer runs are text.
            node.canOpen = leftFlanking && length <= 2;
            node.canClose = rightFlanking && length <= 2;
        } else if (marker == u'*') {
            node.canOpen = leftFlanking;
            node.canClose = rightFlanking;
        } else {
            // No emphasis inside words with underscores (snake_case stays as written).
            node.canOpen = leftFlanking && (!rightFlanking || isPunctuation(before));
            node.canClose = rightFlanking && (!leftFlanking || isPunctuation(after));
        }
        flushText();
        m_nodes.append(node);
        return at + length;
    }

    // Pairs delimiter runs into <em> and <strong>, nearest opener first, over
    // a linked list of the runs still in play.
    void processEmphasis()
    {
        // Holds node indexes; prev and next hold positions in this list, with -1 before the first
        // and count after the last.
        QList<int> runs;
        for (int i = 0; i < m_nodes.size(); ++i) {
            if (m_nodes[i].kind == Node::Delimiter)
                runs.append(i);
        }
        const int count = int(runs.size());
        QList<int> prev(count), next(count);
        for (int k = 0; k < count; ++k) {
            prev[k] = k - 1;
            next[k] = k + 1;
        }
        // The removed run keeps its own prev and next, which is why the loops below can still step
        // on from it after it has been unlinked.
        auto unlink = [&](int k) {
            if (prev[k] >= 0)
                next[prev[k]] = next[k];
            if (next[k] < count)
                prev[next[k]] = prev[k];
        };
        // Below these no opener for such a closer exists (marker, can-open, length mod 3).
        QHash<int, int> openersBottom;
        // Gives each combination its own number from 0 to 17: a "_" run of length 4 that can also
        // open gives 6 + 3 + 1 = 10.
        auto bottomKey = [](const Node &closer) {
            const int marker = closer.marker == u'*' ? 0 : closer.marker == u'_' ? 1 : 2;
            return marker * 6 + (closer.canOpen ? 3 : 0) + closer.original % 3;
        };

        for (int c = 0; c < count; c = next[c]) {
            Node &closer = m_nodes[runs[c]];
            // A run that cannot close stays linked, as it may serve as the opener for a later one.
            if (!closer.canClose)
                continue;
            const int key = bottomKey(closer);
            const int bottom = openersBottom.value(key, -1);
            // One closer can pair several times: "***a***" first uses two characters on each side
            // for strong and then the remaining one for em.
            while (closer.count > 0) {
                int o = prev[c];
                for (; o > bottom; o = prev[o]) {
                    const Node &opener = m_nodes[runs[o]];
                    if (opener.marker != closer.marker || !opener.canOpen || opener.count == 0)
                        continue;
                    // Tildes pair only with a run of the same length.
                    if (closer.marker == u'~') {
                        if (opener.original == closer.original)
                            break;
                        continue;
                    }
                    // The rule of three: "*a**" must not pair a run that could both open and close.
                    const bool either = opener.canClose || closer.canOpen;
                    // Lengths 1 and 2 add up to 3 and are refused when either run could do both; 3
                    // and 3 are allowed because both are multiples of three.
                    if (either && (opener.original + closer.original) % 3 == 0 &&
                        !(opener.original % 3 == 0 && closer.original % 3 == 0))
                        continue;
                    break;
                }
                if (o <= bottom) {
                    // The search has covered everything up to here, so later closers with the same
                    // key stop at this point. This keeps a text full of unmatched closers from
                    // searching all runs each time.
                    openersBottom.insert(key, prev[c]);
                    break;
                }
                Node &opener = m_nodes[runs[o]];
                const bool strike = closer.marker == u'~';
                // Tildes are used up whole, which works because both runs have the same length;
                // stars and underscores go in twos when both sides have two left, else singly.
                const int used = strike ? closer.count : opener.count >= 2 && closer.count >= 2 ? 2 : 1;
                const QString tag = strike      ? QStringLiteral("s")
                                    : used == 2 ? QStringLiteral("strong")
                                                : QStringLiteral("em");
                opener.count -= used;
                closer.count -= used;
                // Pairs found later lie further out, so their opening tag goes in front and their
                // closing tag behind. "***a***" thus comes out as strong inside em.
                opener.openTags.prepend(QLatin1Char('<') + tag + QLatin1Char('>'));
                closer.closeTags.append(QLatin1String("</") + tag + QLatin1Char('>'));
                // Runs in between can no longer pair across this emphasis.
                for (int k = next[o]; k != c; k = next[k])
                    unlink(k);
                // An opener with characters left stays linked, so the same closer or a later one
                // can still use them.
                if (opener.count == 0)
                    unlink(o);
            }
            // A closer with characters left stays only if it may open emphasis for a later run.
            if (closer.count == 0 || !closer.canOpen)
                unlink(c);
        }
    }

    QStringView m_s;
    bool m_allowLinks;
    QList<Node> m_nodes;
    // Raw text collected since the last node, not yet part of the list.
    QString m_text;
    // From the position of each paired "[" to that of its "]".
    QHash<qsizetype, qsizetype> m_closingBracket;
    // Lengths of backtick runs for which no closing run follows.
    QSet<qsizetype> m_noClosingRun;
};

} // namespace

// Empty input gives two empty strings, without the wrapping span, so callers can still test the
// html for emptiness.
RenderedMarkdown renderInlineMarkdown(const QString &markdown)
{
    if (markdown.isEmpty())
        return {};
    RenderedMarkdown rendered;
    InlineParser(markdown, true).run(&rendered.html, &rendered.plainText);
    // The parser writes no line-break tags; this style is what keeps the newlines and repeated
    // spaces of the source visible.
    rendered.html = QLatin1String("<span style=\"white-space: pre-wrap\">") + rendered.html + QLatin1String("</span>");
    return rendered;
}

// This and the next function each run a full parse, so a caller that needs both forms should use
// renderInlineMarkdown() once.
QString inlineMarkdownToHtml(const QString &markdown) { return renderInlineMarkdown(markdown).html; }

QString inlineMarkdownToPlainText(const QString &markdown) { return renderInlineMarkdown(markdown).plainText; }

} // namespace vantorel
