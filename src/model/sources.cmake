# the application's store schema and the composition root
target_sources(vantorel_core PRIVATE
  model/app_schema.h model/app_schema.cpp
  model/app_context.h model/app_context.cpp
  model/store_requests.h model/store_requests.cpp
)
