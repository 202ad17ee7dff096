target_sources(vantorel_core PRIVATE
  providers/llm_provider.h providers/llm_provider.cpp
  providers/anthropic_provider.h providers/anthropic_provider.cpp
  providers/apple_provider.h providers/apple_provider.cpp
  providers/provider_factory.h providers/provider_factory.cpp
  providers/endpoints.h providers/endpoints.cpp
  providers/on_device_tool.h
  providers/peec_data_tools.h providers/peec_data_tools.cpp
)
