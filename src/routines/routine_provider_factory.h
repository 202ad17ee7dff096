#pragma once
// The provider of one routine run: no tools and no MCP connector; the
// pre-fetched data rides in the instructions.
#include "conversation/provider_factory.h"

namespace vantorel {

class Routine;

// `extraInstructions` is appended after a blank line. `routine` is not used.
// Never fails. `providers` must outlive the task.
QCoro::Task<LLMProviderPtr> makeRoutineProvider(const ProviderFactory &providers, const Routine *routine,
                                                QString extraInstructions);

} // namespace vantorel
