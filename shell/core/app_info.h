#pragma once

namespace pellori {

inline constexpr const char* kProductName = "Pellori";
inline constexpr const char* kExecutableName = "pellori";
// Set by the build from the project version.
inline constexpr const char* kVersion = PELLORI_VERSION;
inline constexpr const char* kDescription = "Pellori：好看、輕量的中文電子書閱讀器";
inline constexpr const char* kStartupFailure = "Pellori啟動失敗";

// The interface is served under pellori://app/ ; this origin is private to the program.
inline constexpr const char* kScheme = "pellori";
inline constexpr const char* kAppHost = "app";
inline constexpr const char* kEntryPath = "/index.html";

inline constexpr int kInitialWidth = 1280;
inline constexpr int kInitialHeight = 820;
inline constexpr int kMinimumWidth = 900;
inline constexpr int kMinimumHeight = 600;

}  // namespace pellori
