#pragma once
// The system instructions and the two factories that turn the stored settings
// and credentials into a ready provider.
#include "providers/llm_provider.h"
#include "providers/on_device_tool.h"

#include <QDate>

#include <functional>

namespace vantorel {

class Settings;
class Routine;

// The instructions with `today` (the local date) in the middle.
QString systemInstructions(const QDate &today);
// The instructions with the local date of the process clock.
QString systemInstructions();

// The tools handed to the on-device model in chat turns, in order. By default
// the three Peec AI data tools over the process-wide instances; tests replace it.
using OnDeviceToolsFactory = std::function<OnDeviceTools()>;
void setChatToolsFactory(OnDeviceToolsFactory factory);

// For chat turns. Never fails.
LLMProviderPtr makeProvider(Settings &settings);
LLMProviderPtr makeProvider();

// For routine runs: no tools, no MCP connector, `extraInstructions` appended
// after a blank line. `routine` is not used. Never fails.
LLMProviderPtr makeRoutineProvider(Settings &settings, const Routine *routine, const QString &extraInstructions);
LLMProviderPtr makeRoutineProvider(const Routine *routine, const QString &extraInstructions);

} // namespace vantorel
