target_sources(vantorel_core PRIVATE
  platform/app_id.h
  platform/error.h platform/error.cpp
  platform/clock.h platform/clock.cpp
  platform/log/log.h platform/log/log.cpp
  platform/settings/settings.h platform/settings/settings.cpp
  platform/keychain/keychain.h platform/keychain/keychain.cpp
  platform/keychain/secret_service_keychain.h platform/keychain/secret_service_keychain.cpp
  platform/http/http.h platform/http/http.cpp
)
