/*
 * Turns the text a window is given into the address it loads, and decides which page-requested
 * windows the program opens itself. The exact text "index.html" maps to the asset origin. Any
 * other text is resolved with GLib against that origin. Addresses with a data scheme are refused.
 * For http, https, ws, wss and ftp, a host must be present, and unless it is an IP literal it is
 * screened for forbidden characters and rebuilt in ASCII lower case.
 */
#include "shell/gtk/address.h"

#include <glib.h>

#include <algorithm>
#include <memory>

#include "shell/gtk/gobject.h"

namespace shell::gtk {
namespace {

// Schemes whose addresses must name a host (the URL standard's special schemes, file aside).
bool needs_host(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

// Code points the URL standard forbids in a host name.
bool has_forbidden_host_char(std::string_view host) {
  // Each byte is read as unsigned, so UTF-8 bytes above 0x7f pass here and are left to the ASCII
  // conversion; space, control bytes and DEL fail.
  return std::any_of(host.begin(), host.end(), [](unsigned char c) {
    return c <= 0x20 || c == 0x7f ||
           std::string_view("#%/:<>?@\\^|").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

}  // namespace

Result<std::string> resolve_window_address(std::string_view url) {
  const std::string text(url);
  auto invalid = [&](std::string_view why) {
    return Result<std::string>::fail("invalid url " + text + ": " + std::string(why));
  };
  if (text == "index.html") return std::string(kAssetOrigin);

  GErrorPtr error;
  const std::string base(kAssetOrigin);
  GUriPtr uri(g_uri_parse_relative(nullptr, base.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  GUriPtr resolved(g_uri_parse_relative(
      uri.get(), text.c_str(), GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE),
      ErrorOut(error)));
  if (!resolved) return invalid(message_of(error));

  const std::string_view scheme = g_uri_get_scheme(resolved.get());
  if (scheme == "data") return invalid("a data: address cannot be a window's address");

  const char* host = g_uri_get_host(resolved.get());
  if (needs_host(scheme)) {
    if (!host || !*host) return invalid("no host");
    // An IPv6 literal keeps its brackets' content; every other host becomes its ASCII,
    // lower-case form, as a browser would load it.
    if (host[0] != '[' && !g_hostname_is_ip_address(host)) {
      if (has_forbidden_host_char(host)) return invalid("forbidden character in host");
      GCharPtr ascii(g_hostname_to_ascii(host));
      // A null result from g_hostname_to_ascii means the name cannot be converted, which is
      // reported as an invalid domain.
      if (!ascii) return invalid("host is not a valid domain name");
      GCharPtr lower(g_ascii_strdown(ascii.get(), -1));
      // The address is rebuilt from its parsed parts with only the host replaced by its lower-case
      // ASCII form.
      resolved.reset(
          g_uri_build(GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE),
                      g_uri_get_scheme(resolved.get()), g_uri_get_userinfo(resolved.get()),
                      lower.get(), g_uri_get_port(resolved.get()), g_uri_get_path(resolved.get()),
                      g_uri_get_query(resolved.get()), g_uri_get_fragment(resolved.get())));
    }
  }
  GCharPtr out(g_uri_to_string(resolved.get()));
  return std::string(out.get());
}

bool opens_program_window(std::string_view address) {
  // "about:blank" counts only alone or followed by a fragment or query, so "about:blankx" opens no
  // program window.
  const bool blank = address.empty() || address == "about:blank" ||
                     address.starts_with("about:blank#") || address.starts_with("about:blank?");
  return blank || address.starts_with("blob:") || address.starts_with("data:");
}

}  // namespace shell::gtk
