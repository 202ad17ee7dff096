#pragma once
// The source of "now" for every rule that depends on time, so tests can move it.
#include <QDateTime>
#include <functional>

namespace vantorel {

class Clock {
public:
    using NowFunction = std::function<QDateTime()>;
    // The process-wide clock; tests replace it with setNow and restore it with reset.
    static QDateTime now();
    static void setNow(NowFunction now);
    static void reset();
};

} // namespace vantorel
