// The WebView2 runtime's version query and the flow that replaces an
// outdated runtime: ask, download the vendor's installer, check it, start it
// and end the program.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "desktop/desktop.h"

namespace kelo::desktop {

struct WebView2PromptText {
    const char* title;
    const char* message;  // holds "{min}" and "{current}"
    const char* accept;
    const char* decline;
};
struct WebView2DownloadFailedText {
    const char* title;
    const char* message;
};
// One row per AppLanguage, in its order.
extern const std::array<WebView2PromptText, 9> WebView2PromptTexts;
extern const std::array<WebView2DownloadFailedText, 9> WebView2DownloadFailedTexts;

inline constexpr const char* kWebView2DownloadUrl = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";
inline constexpr const char* kWebView2FallbackUrl =
    "https://developer.microsoft.com/en-us/microsoft-edge/webview2/#download";
inline constexpr const char* kWebView2InstallerName = "MicrosoftEdgeWebview2Setup.exe";
// A download of this size or less is not an installer.
inline constexpr std::uintmax_t kWebView2MaxRejectedSize = 100000;

// The prompt's message with the minimum and the installed version filled in.
std::string webview2_prompt_message(std::size_t language, std::uint32_t min_major, const std::string& current);

// The download tool's arguments after its own path.
std::vector<std::string> webview2_curl_arguments(const std::string& target);

// Where the runtime's version comes from. This platform has no such runtime;
// tests give an answer of their own (nullptr restores the platform's).
using WebView2RuntimeQuery = std::function<Result<std::string>()>;
void set_webview2_runtime_query(WebView2RuntimeQuery query);

// The check a downloaded installer must pass before it is started (the
// publisher's signature). This platform cannot check one and refuses every
// file; tests give a check of their own (nullptr restores the platform's).
using InstallerCheck = std::function<Status(const std::string& path)>;
void set_webview2_installer_check(InstallerCheck check);

}  // namespace kelo::desktop
