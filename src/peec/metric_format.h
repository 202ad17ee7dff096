#pragma once
// Texts of the metric rings and the top action's score: pure functions of an
// optional number. Values that are not finite read as absent.
#include <QString>

#include <optional>

namespace vantorel {

enum class DeltaSign { up, down, zero };

// A fraction as a whole percentage: 0.426 -> "43%"; absent -> "—".
QString percentText(std::optional<double> fraction);
// A fraction's change in percentage points: 0.023 -> "+2.3pp"; absent -> none.
std::optional<QString> pointsDeltaText(std::optional<double> delta);
// A 0–100 sentiment as a whole number: 71.5 -> "72"; absent -> "—".
QString sentimentText(std::optional<double> sentiment);
// A sentiment change in whole points: 3.4 -> "+3", -0.4 -> "-0"; absent -> none.
std::optional<QString> sentimentDeltaText(std::optional<double> delta);
// Direction of a raw change, with a dead band of ±0.0001.
DeltaSign deltaSign(std::optional<double> delta);
// The sign beside a sentiment change: neutral when its text shows zero points
// ("-0" for -0.4), otherwise as deltaSign.
DeltaSign sentimentDeltaSign(std::optional<double> delta);
// An action score: at most 1 is a fraction (0.87 -> "87"), above it as is (87 -> "87").
std::optional<QString> scoreText(std::optional<double> score);

} // namespace vantorel
