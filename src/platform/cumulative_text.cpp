#include "platform/cumulative_text.h"

namespace vantorel {

void CumulativeText::append(QStringView piece)
{
    if (piece.isEmpty())
        return;
    QString &current = m_buffers[m_current];
    QString &other = m_buffers[1 - m_current];
    // An empty buffer counts as free: Qt shares the null one between strings.
    if (!current.isDetached() && (other.isDetached() || other.isEmpty())) {
        // `other` holds a prefix of `current`: add what it lacks, then the piece.
        other.append(QStringView(current).sliced(other.size()));
        other.append(piece);
        m_current = 1 - m_current;
        return;
    }
    // Unshared, or both shared (the consumer keeps every value): then
    // appending copies once, as it must.
    current.append(piece);
}

} // namespace vantorel
