// The page script and the host's operation table name the same operations: an operation that only
// one side knows is either unreachable from pages or refused as unknown at every call.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <string_view>

#include "shell/api/operations.h"
#include "shell/bridge/access.h"

namespace orsel::shell::gtk::embedded {
extern const std::string_view bridge_script;
}

namespace shell::gtk {
namespace {

using Names = std::set<std::string>;

Names matches(std::string_view text, const std::regex& pattern, std::string_view prefix = "") {
  Names out;
  const std::string subject(text);
  for (auto it = std::sregex_iterator(subject.begin(), subject.end(), pattern);
       it != std::sregex_iterator(); ++it)
    out.insert(std::string(prefix) + (*it)[1].str());
  return out;
}

// What the page script sends: every '<module>|<operation>' text in it, and each window handle
// operation as "window|<op>" (the page's own window) and "windows|<op>" (another one by label).
Names script_operations(std::string_view script) {
  Names out = matches(script, std::regex(R"('([a-z_]+\|[a-z_]+)')"));
  const std::size_t begin = script.find("const handleOperations = [");
  const std::size_t end = script.find("];", begin);
  EXPECT_NE(begin, std::string_view::npos);
  const std::string_view handles = script.substr(begin, end - begin);
  const std::regex handle(R"(\['[A-Za-z]+', '([a-z_]+)')");
  out.merge(matches(handles, handle, "window|"));
  out.merge(matches(handles, handle, "windows|"));
  out.erase(std::string(kPageLoadNotice));  // the bridge's own notice, no operation
  return out;
}

Names script_long_waits(std::string_view script) {
  const std::size_t begin = script.find("const longWaits");
  EXPECT_NE(begin, std::string_view::npos);
  return matches(script.substr(begin, script.find(';', begin) - begin),
                 std::regex(R"('([a-z_]+\|[a-z_]+)': true)"));
}

TEST(PageOperations, ThePageScriptAndTheTableNameTheSameOperations) {
  const std::string_view script = ::orsel::shell::gtk::embedded::bridge_script;
  Names table;
  Names long_waits;
  for (const Operation& op : operation_table()) {
    EXPECT_TRUE(table.insert(op.name).second) << op.name << " is in the table twice";
    if (op.long_wait) long_waits.insert(op.name);
  }
  EXPECT_EQ(script_operations(script), table);
  EXPECT_EQ(script_long_waits(script), long_waits);
  EXPECT_EQ(long_waits, (Names{"event|next", "global_shortcut|next"}));
}

}  // namespace
}  // namespace shell::gtk
