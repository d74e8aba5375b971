// Which of the proxies the desktop names a download can use, and how it is told to libcurl. GIO
// picks its resolver and reads the desktop's settings once per process, so each case asks in a
// process of its own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "shell/gtk/proxy.h"
#include "support/temp_dir.h"

namespace {

// A resolver that answers the proxies listed in ORSEL_TEST_PROXIES (blank-separated) for every
// address: GNOME's and libproxy's resolvers split a SOCKS proxy of no stated version into its
// versions themselves, so only a resolver like this hands the program "socks://".
struct ListedResolver {
  GObject parent;
};
struct ListedResolverClass {
  GObjectClass parent_class;
};

gboolean listed_is_supported(GProxyResolver*) {
  return TRUE;
}

gchar** listed_lookup(GProxyResolver*, const gchar*, GCancellable*, GError**) {
  const char* listed = g_getenv("ORSEL_TEST_PROXIES");
  return g_strsplit(listed ? listed : "", " ", -1);
}

void listed_resolver_iface_init(GProxyResolverInterface* iface) {
  iface->is_supported = listed_is_supported;
  iface->lookup = listed_lookup;
}

G_DEFINE_TYPE_WITH_CODE(ListedResolver, listed_resolver, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_PROXY_RESOLVER, listed_resolver_iface_init))

void listed_resolver_class_init(ListedResolverClass*) {}
void listed_resolver_init(ListedResolver*) {}

constexpr char kListedName[] = "orsel-test-listed";

// desktop_proxy_for(url) in a new process that `prepare` set up first: "proxy <text>" or
// "error <reason>".
std::string answer_in_child(const std::function<void()>& prepare, const std::string& url) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    prepare();
    const auto proxy = shell::desktop_proxy_for(url);
    const std::string text = proxy ? "proxy " + proxy.value() : "error " + proxy.error().message;
    const bool written =
        ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed: " + text;
  return text;
}

TEST(DesktopProxyKinds, EachKindTheResolverNamesIsUsedOrRefused) {
  const testing_support::TempDir temp("orsel-proxy-kinds");
  struct Case {
    const char* what;
    // GNOME's proxy settings as their keyfile holds them, or none: the listed resolver answers.
    const char* keyfile;
    const char* listed;
    const char* url;
    std::string answer;
  };
  const Case cases[] = {
      {"SOCKS in the desktop's settings",
       "[system/proxy]\nmode='manual'\n\n[system/proxy/socks]\nhost='h'\nport=1080\n", nullptr,
       "http://example.test/", "proxy socks5://h:1080"},
      {"no proxy in the desktop's settings", "[system/proxy]\nmode='none'\n", nullptr,
       "http://example.test/", "proxy "},
      {"a proxy only for other schemes",
       "[system/proxy]\nmode='manual'\n\n[system/proxy/ftp]\nhost='h'\nport=21\n", nullptr,
       "ftp://example.test/", "error no proxy of a kind that downloads can use among ftp://h:21"},
      {"SOCKS of no stated version", nullptr, "socks://h:1080", "http://example.test/",
       "proxy socks5://h:1080"},
      {"an unusable kind before a usable one", nullptr, "ftp://h:21 http://h:8080",
       "http://example.test/", "proxy http://h:8080"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path config = temp.path() / std::to_string(index++);
    std::filesystem::create_directories(config / "glib-2.0" / "settings");
    if (c.keyfile) std::ofstream(config / "glib-2.0" / "settings" / "keyfile") << c.keyfile;
    const auto prepare = [&] {
      ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
      ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
      ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
      if (c.listed) {
        ::setenv("ORSEL_TEST_PROXIES", c.listed, 1);
        g_io_extension_point_register(G_PROXY_RESOLVER_EXTENSION_POINT_NAME);
        g_io_extension_point_implement(G_PROXY_RESOLVER_EXTENSION_POINT_NAME,
                                       listed_resolver_get_type(), kListedName, 0);
        ::setenv("GIO_USE_PROXY_RESOLVER", kListedName, 1);
      } else {
        ::unsetenv("GIO_USE_PROXY_RESOLVER");
      }
    };
    EXPECT_EQ(answer_in_child(prepare, c.url), c.answer);
  }
}

}  // namespace
