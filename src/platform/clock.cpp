/*
 * Keeps a replaceable time source in one function-local static shared by setNow, reset and now; an
 * empty function means the system clock.
 */
#include "platform/clock.h"

namespace vantorel {
namespace {
Clock::NowFunction &nowFunction()
{
    static Clock::NowFunction function;
    return function;
}
} // namespace

QDateTime Clock::now()
{
    const auto &function = nowFunction();
    return function ? function() : QDateTime::currentDateTime();
}

void Clock::setNow(NowFunction now) { nowFunction() = std::move(now); }
void Clock::reset() { nowFunction() = nullptr; }

} // namespace vantorel
