#pragma once
// The application id: Secret Service "service" attribute, log subsystem,
// desktop-entry name and single-instance socket name.
namespace vantorel {
inline constexpr const char *kAppId = "app.vantorel.Vantorel";
inline constexpr const char *kAppName = "Vantorel";

// Names the running application (name, version, organisation domain) after
// its QCoreApplication exists; both executables call it.
void setApplicationIdentity();
} // namespace vantorel
