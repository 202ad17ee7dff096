target_sources(vantorel_core PRIVATE
  platform/app_id.h
  platform/error.h platform/error.cpp
  platform/cumulative_text.h platform/cumulative_text.cpp
  platform/clock.h platform/clock.cpp
  platform/log/log.h platform/log/log.cpp
  platform/settings/settings.h platform/settings/settings.cpp
  platform/keychain/keychain.h platform/keychain/keychain.cpp
  platform/keychain/secret_service_keychain.h platform/keychain/secret_service_keychain.cpp
  platform/http/http.h platform/http/http.cpp
  platform/http/event_stream.h platform/http/event_stream.cpp
  platform/instance/local_channel.h platform/instance/local_channel.cpp
  platform/instance/url_handover.h platform/instance/url_handover.cpp
  platform/browserauth/browser_auth.h platform/browserauth/browser_auth.cpp
)
target_sources(vantorel_core PRIVATE
  platform/store/record.h platform/store/record.cpp
  platform/store/store.h platform/store/store.cpp
  platform/store/record_list_model.h platform/store/record_list_model.cpp
  platform/store/model_schema.h platform/store/model_schema.cpp
)
target_sources(vantorel_core PRIVATE
  platform/ondevice/on_device_model.h platform/ondevice/on_device_model.cpp
  platform/ondevice/language_model_session.h platform/ondevice/language_model_session.cpp
)
