// The event-stream line splitter, fed in pieces of a size the input chooses,
// must give exactly the lines a plain split of the whole input gives, and
// stop at the same over-long line.
#include "fuzz_support.h"
#include "platform/http/event_stream.h"

#include <QList>

using namespace vantorel;

namespace {

constexpr qsizetype kMaxLine = 256;

struct Split {
    QList<QByteArray> lines;
    bool tooLong = false;
};

// The reference result, worked out with the whole input in view. A line ends at "\n", "\r" or
// "\r\n", so "a\r\nb\rc" gives a, b and c.
Split plainSplit(QByteArrayView input)
{
    Split split;
    qsizetype start = 0;
    for (qsizetype i = 0; i < input.size(); ++i) {
        const char c = input.at(i);
        if (c != '\n' && c != '\r')
            continue;
        // The ending does not count towards the limit: 256 bytes pass, 257 do not. Lines found
        // before the long one stay in the result and are compared too.
        if (i - start > kMaxLine) {
            split.tooLong = true;
            return split;
        }
        split.lines.append(input.sliced(start, i - start).toByteArray());
        // Without this skip "a\r\nb" would gain an empty line between a and b.
        if (c == '\r' && i + 1 < input.size() && input.at(i + 1) == '\n')
            ++i;
        start = i + 1;
    }
    // Only leftover bytes make a last line, so input that finishes with a line ending adds no
    // empty one.
    if (start < input.size()) {
        if (input.size() - start > kMaxLine)
            split.tooLong = true;
        else
            split.lines.append(input.sliced(start).toByteArray());
    }
    return split;
}

Split splitInPieces(QByteArrayView input, qsizetype piece)
{
    Split split;
    http::LineSplitter splitter(kMaxLine);
    try {
        for (qsizetype at = 0; at < input.size(); at += piece) {
            splitter.feed(input.sliced(at, std::min(piece, input.size() - at)));
            // Drained after every piece, so lines already collected survive when a later call
            // throws.
            while (auto line = splitter.next())
                split.lines.append(*line);
        }
        while (auto line = splitter.finish())
            split.lines.append(*line);
    } catch (const http::StreamError &error) {
        FUZZ_EXPECT(error.kind() == http::StreamError::Kind::lineTooLong);
        split.tooLong = true;
    }
    return split;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // Ranges from 1 to 97. Zero would keep the feeding loop from advancing, and a piece of 1 puts
    // "\r" and "\n" into separate feeds.
    const qsizetype piece = 1 + data[0] % 97;
    const QByteArrayView input = fuzz::bytes(data + 1, size - 1);
    const Split expected = plainSplit(input);
    const Split actual = splitInPieces(input, piece);
    FUZZ_EXPECT(actual.tooLong == expected.tooLong);
    FUZZ_EXPECT(actual.lines == expected.lines);
    for (const QByteArray &line : actual.lines) {
        FUZZ_EXPECT(!line.contains('\n') && !line.contains('\r'));
        FUZZ_EXPECT(line.size() <= kMaxLine);
        (void)QByteArrayView(line).isValidUtf8();
    }
    return 0;
}
