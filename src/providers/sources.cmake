target_sources(vantorel_core PRIVATE
  providers/llm_provider.h providers/llm_provider.cpp
  providers/anthropic_provider.h providers/anthropic_provider.cpp
  providers/apple_provider.h providers/apple_provider.cpp
  providers/key_verifier.h providers/key_verifier.cpp
)
