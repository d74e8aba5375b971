// The check of a page message's key against the run's key.
#include <gtest/gtest.h>

#include <string>

#include "shell/gtk/bridge.h"

namespace shell::gtk {
namespace {

TEST(BridgeKey, MatchesOnlyTheWholeKey) {
  const std::string key = "k3Y-0123456789abcdef";
  struct Case {
    const char* what;
    std::string given;
    std::string expected;
    bool same;
  };
  const Case cases[] = {
      {"the key itself", key, key, true},
      {"the key and one more character", key + "x", key, false},
      {"a prefix of the key", key.substr(0, key.size() - 1), key, false},
      {"the empty text", "", key, false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_key(c.given, c.expected), c.same) << c.what;
}

}  // namespace
}  // namespace shell::gtk
