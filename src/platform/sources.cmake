target_sources(vantorel_core PRIVATE
  platform/app_id.h platform/app_id.cpp
  platform/error.h platform/error.cpp
  platform/cumulative_text.h platform/cumulative_text.cpp
  platform/log/log.h platform/log/log.cpp
  platform/settings/settings.h platform/settings/settings.cpp
  platform/keychain/keychain.h platform/keychain/keychain.cpp
  platform/keychain/secret_service_keychain.h platform/keychain/secret_service_keychain.cpp
  platform/http/http.h platform/http/http.cpp
  platform/http/event_stream.h platform/http/event_stream.cpp
  platform/http/stop_signal.h platform/http/stop_signal.cpp
  platform/instance/local_channel.h platform/instance/local_channel.cpp
  platform/instance/url_handover.h platform/instance/url_handover.cpp
  platform/instance/tray_instance.h platform/instance/tray_instance.cpp
  platform/browserauth/browser_auth.h platform/browserauth/browser_auth.cpp
  platform/text/terminal_text.h platform/text/terminal_text.cpp
  platform/files/private_files.h platform/files/private_files.cpp
  platform/desktop/mimeapps.h platform/desktop/mimeapps.cpp
)
target_sources(vantorel_core PRIVATE
  platform/store/record.h platform/store/record.cpp
  platform/store/store.h platform/store/store.cpp
  platform/store/record_list_model.h platform/store/record_list_model.cpp
)
target_sources(vantorel_core PRIVATE
  platform/ondevice/on_device_model.h platform/ondevice/on_device_model.cpp
  platform/ondevice/language_model_session.h platform/ondevice/language_model_session.cpp
  platform/ondevice/on_device_tool.h
)
target_sources(vantorel_core PRIVATE
  platform/desktop/url_scheme_handler.h platform/desktop/url_scheme_handler.cpp
)
