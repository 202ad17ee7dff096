# launch at login through an XDG autostart entry
target_sources(vantorel_core PRIVATE
  platform/autostart/autostart.h platform/autostart/autostart.cpp
)
