# desktop notifications over org.freedesktop.Notifications
target_sources(vantorel_core PRIVATE
  platform/notifications/notifications.h platform/notifications/notifications.cpp
)
