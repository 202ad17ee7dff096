#pragma once
// Helpers for tests of store files: a plain SQLite connection to look behind
// the store, and a clock that stands still until told to move.
#include "platform/clock.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

namespace vantorel::test {

// A plain SQLite connection to a store file, for looking behind the store.
class RawDb {
public:
    explicit RawDb(const QString &path, bool foreignKeys = true)
        : m_name(QStringLiteral("raw-%1").arg(++s_counter))
    {
        auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        if (!db.open())
            qFatal("raw open failed");
        if (foreignKeys)
            exec(QStringLiteral("PRAGMA foreign_keys = ON"));
    }
    ~RawDb() { QSqlDatabase::removeDatabase(m_name); }
    RawDb(const RawDb &) = delete;
    RawDb &operator=(const RawDb &) = delete;

    bool exec(const QString &sql, QString *error = nullptr)
    {
        QSqlQuery query(QSqlDatabase::database(m_name, false));
        const bool ok = query.exec(sql);
        if (!ok && error)
            *error = query.lastError().databaseText();
        return ok;
    }
    QVariant scalar(const QString &sql)
    {
        QSqlQuery query(QSqlDatabase::database(m_name, false));
        if (!query.exec(sql) || !query.next())
            return QVariant();
        return query.value(0);
    }
    void close() { QSqlDatabase::database(m_name, false).close(); }

private:
    static inline int s_counter = 0;
    QString m_name;
};

// The moment a test sets; each read of the clock returns it unchanged.
struct FixedClock : Clock {
    QDateTime moment = QDateTime::fromMSecsSinceEpoch(1'750'000'000'123);
    FixedClock()
        : Clock([this] { return moment; })
    {
    }
    void advance(qint64 ms) { moment = moment.addMSecs(ms); }
};

} // namespace vantorel::test
