# sources of src/conversation are added here
target_sources(vantorel_core PRIVATE
  conversation/chat_thread.h conversation/chat_thread.cpp
  conversation/chat_message.h conversation/chat_message.cpp
  conversation/chat_store.h conversation/chat_store.cpp
  conversation/tool_policy.h conversation/tool_policy.cpp
  conversation/tool_approval.h conversation/tool_approval.cpp
  conversation/turn_controller.h conversation/turn_controller.cpp
  conversation/data_tools.h conversation/data_tools.cpp
  conversation/provider_factory.h conversation/provider_factory.cpp
)
