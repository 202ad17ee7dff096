#pragma once
// Typed failures: description() is the text the user sees, unchanged.
#include <QByteArray>
#include <QString>
#include <exception>

namespace vantorel {

class Error : public std::exception {
public:
    explicit Error(QString description);
    ~Error() override;
    const QString &description() const { return m_description; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_description;
    QByteArray m_utf8;
};

// A failure of the transport itself (no network, timeout, connection lost),
// described with the network layer's own text.
class NetworkError : public Error {
public:
    using Error::Error;
};

// The text the user sees for any failure: an Error's description, else the
// standard exception's own text.
QString describe(const std::exception &error);

// First `limit` user-visible characters (code points) of a text.
QString leftCodePoints(const QString &text, qsizetype limit);
qsizetype codePointCount(const QString &text);

} // namespace vantorel
