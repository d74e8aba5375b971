#include "shell/gtk/proxy.h"

#include <gio/gio.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "shell/gtk/gobject.h"
#include "shell/sys/http_client.h"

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

namespace {

// Asked on the client's own thread, never the main thread. A resolver that cannot answer leaves
// the request to go direct rather than fail.
std::string proxy_or_direct(const std::string& url) {
  auto proxy = desktop_proxy_for(url);
  if (proxy) return std::move(proxy).value();
  std::fprintf(stderr, "orsel: connecting without a proxy, the desktop's settings gave none: %s\n",
               proxy.error().message.c_str());
  return {};
}

}  // namespace

Result<std::shared_ptr<HttpClient>> shared_http_client(const AppHandle& app) {
  std::string why;
  auto client = app.state_or_make<HttpClient>([&why]() -> std::shared_ptr<HttpClient> {
    auto made = HttpClient::create(&proxy_or_direct);
    if (!made) why = made.error().message;
    return made ? std::move(made).value() : nullptr;
  });
  if (!client) return Error{why};
  return client;
}

}  // namespace shell
