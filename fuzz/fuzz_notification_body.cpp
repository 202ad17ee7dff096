// The body of a routine's notification: at most 220 user-perceived
// characters, no control or format characters, no spaces or tabs at its ends.
#include "fuzz_support.h"
#include "routines/routine_notifications.h"

#include <QTextBoundaryFinder>

using namespace vantorel;

namespace {

qsizetype graphemes(const QString &text)
{
    qsizetype count = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

bool isTrimmed(char32_t codePoint)
{
    return codePoint == U'\t' || QChar::category(codePoint) == QChar::Separator_Space;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString body = notificationBody(QString::fromUtf8(fuzz::bytes(data, size)));
    FUZZ_EXPECT(graphemes(body) <= kNotificationBodyLimit);
    const QList<uint> codePoints = body.toUcs4();
    for (const uint codePoint : codePoints) {
        const QChar::Category category = QChar::category(char32_t(codePoint));
        FUZZ_EXPECT(category != QChar::Other_Control && category != QChar::Other_Format);
    }
    if (!codePoints.isEmpty()) {
        FUZZ_EXPECT(!isTrimmed(codePoints.first()));
        FUZZ_EXPECT(!isTrimmed(codePoints.last()));
    }
    return 0;
}
