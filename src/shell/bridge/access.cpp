/*
 * Decides whether a page may make a call. classify_page_call sorts the command by its text alone.
 * refuse_page_call lets load notices and local pages through, and finds the first access entry
 * that names both the window and the page's host. It then checks that entry's page-API flag or
 * plugin list. When no entry names both, the refusal says what no entry named and points to the
 * README at the address documentation_address works out from the program's location.
 */
#include "shell/bridge/access.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "orsel/names.h"

namespace shell {
namespace {

// Where a refused page's developer reads how to let it in: sections of the README.
const std::string& see_also() {
  // The text is worked out once, on first use. A failed read_symlink gives an empty path, which
  // yields the source README's address.
  static const std::string text = [] {
    std::error_code error;
    const std::string doc =
        documentation_address(std::filesystem::read_symlink("/proc/self/exe", error));
    return ". See " + doc + "#remote-pages and " + doc + "#remote-access";
  }();
  return text;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool names_page(const RemoteAccess& entry, const PageOrigin& origin) {
  // An entry without a scheme names the page over any scheme. A page without a host, such as one
  // at an IP address, never matches.
  if (entry.scheme && *entry.scheme != origin.scheme) return false;
  return origin.host && *origin.host == entry.host;
}

std::string quoted(std::string_view text) {
  return "`" + std::string(text) + "`";
}

}  // namespace

std::string documentation_address(const std::filesystem::path& program) {
  if (!program.empty()) {
    const std::filesystem::path installed =
        (program.parent_path() / orsel::names::installed_documentation).lexically_normal();
    std::error_code error;
    if (std::filesystem::is_regular_file(installed, error)) return "file://" + installed.string();
  }
  return "file://" + std::string(orsel::names::source_documentation);
}

PageCallKind classify_page_call(std::string_view command) {
  if (command == kPageLoadNotice) return PageCallKind::LoadNotice;
  if (command.starts_with(kPluginPrefix)) return PageCallKind::Plugin;
  // An unknown module or operation is still a page API call: it meets the page API switch first,
  // and the module table refuses it after.
  if (command.find('|') != std::string_view::npos) return PageCallKind::PageApi;
  return PageCallKind::Command;
}

std::optional<std::string> refuse_page_call(std::span<const RemoteAccess> entries,
                                            std::string_view window_label,
                                            std::string_view page_url, const PageOrigin& origin,
                                            std::string_view command) {
  const PageCallKind kind = classify_page_call(command);
  // Load notices and pages under the application's own origin are never refused, whatever the
  // entries say.
  if (kind == PageCallKind::LoadNotice || origin.local) return std::nullopt;

  const RemoteAccess* applying = nullptr;
  bool window_named = false;
  bool page_named = false;
  // The first entry that names both the window and the page applies, even when a later entry
  // allows more.
  for (const RemoteAccess& entry : entries) {
    const bool names_window = contains(entry.windows, window_label);
    const bool names_this_page = names_page(entry, origin);
    window_named = window_named || names_window;
    page_named = page_named || names_this_page;
    if (names_window && names_this_page) {
      applying = &entry;
      break;
    }
  }
  if (!applying) {
    // For example, entries that name only this window, each for another host, give the URL
    // refusal.
    if (window_named && !page_named)
      return "Scope not defined for URL " + quoted(page_url) + see_also();
    if (page_named && !window_named)
      return "Scope not defined for window " + quoted(window_label) + see_also();
    return "Scope not defined for window " + quoted(window_label) + " and URL " + quoted(page_url) +
           see_also();
  }

  switch (kind) {
    case PageCallKind::PageApi:
      if (!applying->page_api) return std::string(kNotAllowed);
      break;
    case PageCallKind::Plugin: {
      // For "plugin:fs|read", the name checked against the entry's list is "fs"; without a "|",
      // the whole rest is the name.
      const std::string_view rest = command.substr(kPluginPrefix.size());
      if (!contains(applying->plugins, rest.substr(0, rest.find('|'))))
        return std::string(kNotAllowed);
      break;
    }
    // Any applying entry allows commands for the application's own table.
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace shell
