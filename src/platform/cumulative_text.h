#pragma once
// A reply that grows by pieces and is handed out whole after each piece, at a
// cost linear in its length.
#include <QString>
#include <QStringView>

namespace vantorel {

// A consumer that keeps the last snapshot shares its buffer, so appending to
// that buffer would copy the whole text for every piece. Two buffers take
// turns instead: the one the consumer let go of catches up with the pieces it
// missed (usually one) and takes the new piece.
class CumulativeText {
public:
    void append(QStringView piece);
    // The whole text so far, sharing a buffer (no copy).
    QString snapshot() const { return m_buffers[m_current]; }
    const QString &text() const { return m_buffers[m_current]; }
    qsizetype size() const { return m_buffers[m_current].size(); }
    bool isEmpty() const { return m_buffers[m_current].isEmpty(); }

private:
    QString m_buffers[2];
    int m_current = 0;
};

} // namespace vantorel
