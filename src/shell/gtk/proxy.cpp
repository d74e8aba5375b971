#include "shell/proxy.h"

#include <gio/gio.h>

#include <memory>
#include <string_view>

#include "shell/gtk/gobject.h"

namespace shell {
namespace {

struct StrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};

}  // namespace

Result<std::string> desktop_proxy_for(const std::string& url) {
  gtk::GErrorPtr error;
  // The default resolver is GIO's own and lives as long as the process.
  std::unique_ptr<gchar*, StrvFree> proxies(g_proxy_resolver_lookup(
      g_proxy_resolver_get_default(), url.c_str(), nullptr, gtk::ErrorOut(error)));
  if (error) return Error{gtk::message_of(error)};
  std::string named;
  for (gchar** p = proxies.get(); p && *p; ++p) {
    const std::string_view proxy(*p);
    if (proxy == "direct://") return std::string();
    for (std::string_view scheme :
         {"http://", "https://", "socks4://", "socks4a://", "socks5://", "socks5h://"})
      if (proxy.starts_with(scheme)) return std::string(proxy);
    // GIO's name for a proxy of any SOCKS version; libcurl needs one.
    if (proxy.starts_with("socks://")) return "socks5://" + std::string(proxy.substr(8));
    named += named.empty() ? "" : ", ";
    named += proxy;
  }
  if (named.empty()) return std::string();
  return Error{"no proxy of a kind that downloads can use among " + named};
}

}  // namespace shell
