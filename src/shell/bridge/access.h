// Which calls a page may make: the check the bridge runs on every call before carrying it out.
// Plain text in, a refusal text out; the address parsing that feeds it lives with the backend.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace shell {

// The page-load notice that the shell's page script sends for each new document. The shell's page
// API calls are named "<module>|<operation>" ("fs|read_file"); they are handled by the shell itself
// and never reach the application's page-command table.
inline constexpr std::string_view kPageLoadNotice = "shell|page_loaded";

inline constexpr std::string_view kPluginPrefix = "plugin:";
inline constexpr std::string_view kNotAllowed = "Not allowed by the scope";

enum class PageCallKind {
  LoadNotice,  // sent by the shell's page script for each new document
  PageApi,     // "<module>|<operation>": a call of one of the shell's page API modules
  Plugin,      // "plugin:<name>|<command>"
  Command,     // anything else: the application's page-command table
};

PageCallKind classify_page_call(std::string_view command);

// The address of the README that explains page access, for the program file `program`: the
// installed README where `cmake --install` put one beside it, else the one of the source it was
// built from.
std::string documentation_address(const std::filesystem::path& program);

// The page's address as the check compares it.
struct PageOrigin {
  bool local = false;  // under the application's own origin
  std::string scheme;  // lower case
  // Lower case, international names in ASCII; none when the address names an IP address or no
  // host at all, so that it never matches an entry.
  std::optional<std::string> host;
};

// Whether the page at `page_url` (read as `origin`), shown in the window labelled
// `window_label`, may make the call `command`: none when it may, else the text the page's
// promise is rejected with.
std::optional<std::string> refuse_page_call(std::span<const RemoteAccess> entries,
                                            std::string_view window_label,
                                            std::string_view page_url, const PageOrigin& origin,
                                            std::string_view command);

}  // namespace shell
