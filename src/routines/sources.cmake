# sources of src/routines are added here
target_sources(vantorel_core PRIVATE
  routines/routine.h routines/routine.cpp
  routines/routine_run.h routines/routine_run.cpp
  routines/routine_notifications.h routines/routine_notifications.cpp
  routines/routine_scheduler.h routines/routine_scheduler.cpp
  routines/routine_listing.h routines/routine_listing.cpp
  routines/routine_provider_factory.h routines/routine_provider_factory.cpp
  routines/routine_editor.h routines/routine_editor.cpp
)
