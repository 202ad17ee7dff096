/*
 * Turns optional metric values into the short texts and signs a view shows. A value is scaled
 * first, then passed through finite, then rounded, so an absent input, a NaN and a product that
 * overflows all end in the same dash or empty result. Levels round with std::round, changes with
 * printf, and the two differ on exact halves. The functions keep no state, so they can be called
 * in whatever order.
 */
#include "peec/metric_format.h"

#include <cmath>
#include <cstdio>

namespace vantorel {
namespace {

const QString kDash = QStringLiteral("\u2014");

std::optional<double> finite(std::optional<double> value)
{
    if (value && !std::isfinite(*value))
        return std::nullopt;
    return value;
}

// Beyond the 64-bit integer range a value keeps its magnitude in a short
// scientific form instead of hundreds of digits.
bool beyondIntegers(double value) { return std::abs(value) >= 9.2e18; }

// The format must take one double. 64 bytes are enough because fixed notation is used only below
// 9.2e18, about 19 digits; 1e20 comes out as "1e+20".
QString printfText(const char *format, double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, beyondIntegers(value) ? "%.6g" : format, value);
    return QString::fromLatin1(buffer);
}

// Nearest integer, halves away from zero.
QString roundedText(double value)
{
    const double rounded = std::round(value);
    if (beyondIntegers(rounded))
        return printfText("%.6g", rounded);
    // The range check above must come first, since converting a double outside the qint64 range is
    // undefined. The integer also drops a negative zero: -0.4 gives "0".
    return QString::number(qint64(rounded));
}

} // namespace

QString percentText(std::optional<double> fraction)
{
    // Checked after the multiplication: 1e307 is finite, but times 100 it overflows to infinity
    // and reads as a dash.
    const auto percent = finite(fraction ? std::optional(*fraction * 100) : std::nullopt);
    if (!percent)
        return kDash;
    return roundedText(*percent) + QLatin1Char('%');
}

std::optional<QString> pointsDeltaText(std::optional<double> delta)
{
    const auto points = finite(delta ? std::optional(*delta * 100) : std::nullopt);
    if (!points)
        return std::nullopt;
    // printf keeps the sign of a negative value that rounds to zero: "-0.0pp".
    return (*points > 0 ? QStringLiteral("+") : QString()) + printfText("%.1f", *points) + QStringLiteral("pp");
}

QString sentimentText(std::optional<double> sentiment)
{
    sentiment = finite(sentiment);
    if (!sentiment)
        return kDash;
    return roundedText(*sentiment);
}

std::optional<QString> sentimentDeltaText(std::optional<double> delta)
{
    delta = finite(delta);
    if (!delta)
        return std::nullopt;
    // "%.0f" rounds halves to even, so 2.5 gives "+2" where sentimentText would give "3".
    return (*delta > 0 ? QStringLiteral("+") : QString()) + printfText("%.0f", *delta);
}

DeltaSign deltaSign(std::optional<double> delta)
{
    delta = finite(delta);
    if (!delta)
        return DeltaSign::zero;
    if (*delta > 0.0001)
        return DeltaSign::up;
    if (*delta < -0.0001)
        return DeltaSign::down;
    return DeltaSign::zero;
}

DeltaSign sentimentDeltaSign(std::optional<double> delta)
{
    delta = finite(delta);
    if (delta && std::nearbyint(*delta) == 0) // the rounding "%.0f" uses
        return DeltaSign::zero;
    return deltaSign(delta);
}

std::optional<QString> scoreText(std::optional<double> score)
{
    // Exactly 1 counts as a fraction and gives "100", while 1.2 is taken as it is and gives "1".
    const auto shown = finite(score ? std::optional(*score <= 1 ? *score * 100 : *score) : std::nullopt);
    if (!shown)
        return std::nullopt;
    return roundedText(*shown);
}

} // namespace vantorel
