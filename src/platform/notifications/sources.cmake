# desktop notifications: the interface, and loading the D-Bus module
target_sources(vantorel_core PRIVATE
  platform/notifications/notifications.h platform/notifications/notifications.cpp
)
