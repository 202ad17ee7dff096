/*
 * Holds a failure's text in two encodings and counts or cuts text by code points, so a surrogate
 * pair is never split.
 */
#include "platform/error.h"

namespace vantorel {

// The UTF-8 copy is made up front because what() is noexcept and returns a pointer into it. It is
// built from m_description, so that member must stay declared first.
Error::Error(QString description)
    : m_description(std::move(description))
    , m_utf8(m_description.toUtf8())
{
}
Error::~Error() = default;

QString describe(const std::exception &error)
{
    if (const auto *typed = dynamic_cast<const Error *>(&error))
        return typed->description();
    return QString::fromUtf8(error.what());
}

qsizetype codePointCount(const QString &text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        ++count;
    }
    return count;
}

QString leftCodePoints(const QString &text, qsizetype limit)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Limit 1 on a surrogate pair followed by "a" cuts at index 2.
        if (count == limit)
            return text.left(i);
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        ++count;
    }
    return text;
}

} // namespace vantorel
