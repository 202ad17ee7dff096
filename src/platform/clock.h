#pragma once
// The source of "now" for every rule that depends on time. The composition
// root owns one; tests build their own and move it.
#include <QDateTime>
#include <functional>

namespace vantorel {

class Clock {
public:
    using NowFunction = std::function<QDateTime()>;

    // The system clock.
    Clock() = default;
    explicit Clock(NowFunction now)
        : m_now(std::move(now))
    {
    }

    // The system clock, for objects that were given no other.
    static const Clock &system()
    {
        static const Clock clock;
        return clock;
    }

    QDateTime now() const { return m_now ? m_now() : QDateTime::currentDateTime(); }
    void setNow(NowFunction now) { m_now = std::move(now); }

    // A function that reads this clock (it must outlive the function).
    NowFunction function() const
    {
        return [this] { return now(); };
    }

private:
    NowFunction m_now;
};

} // namespace vantorel
