// The operating system module: platform, kernel version, kind, processor architecture, temporary
// folder and locale.
#include <sys/utsname.h>

#include "shell/api/operations.h"
#include "shell/sys/locale.h"
#include "shell/sys/paths.h"

namespace shell::gtk {
namespace {

using json = nlohmann::json;

// Asks the system with uname on every call and hands the filled record to `field`, which picks the
// one member to answer with; when uname reports failure, the call is rejected with a fixed text
// and `field` never runs.
Result<json> uname_field(std::string (*field)(const struct utsname&)) {
  struct utsname names {};
  if (uname(&names) != 0) return Result<json>::fail("the system did not say");
  return json(field(names));
}

}  // namespace

// Every entry runs on a worker; the platform answer is the fixed text "linux", with no call to the
// system.
void add_os_module(OperationTable& table) {
  table.push_back(
      {"os|platform", RunOn::Worker, [](OperationCall&) -> Result<json> { return json("linux"); }});
  // Version, type and architecture each take a different member of the same record: release,
  // sysname and machine.
  table.push_back({"os|version", RunOn::Worker, [](OperationCall&) {
                     return uname_field(
                         [](const struct utsname& n) { return std::string(n.release); });
                   }});
  table.push_back({"os|type", RunOn::Worker, [](OperationCall&) {
                     return uname_field(
                         [](const struct utsname& n) { return std::string(n.sysname); });
                   }});
  table.push_back({"os|arch", RunOn::Worker, [](OperationCall&) {
                     return uname_field(
                         [](const struct utsname& n) { return std::string(n.machine); });
                   }});
  // The path module's rule, so that the two never name different folders.
  table.push_back({"os|tempdir", RunOn::Worker,
                   [](OperationCall&) -> Result<json> { return json(temp_dir().string()); }});
  // A locale the environment does not give answers null rather than rejecting the call.
  table.push_back({"os|locale", RunOn::Worker, [](OperationCall&) -> Result<json> {
                     const auto tag = environment_locale();
                     return tag ? json(*tag) : json(nullptr);
                   }});
}

}  // namespace shell::gtk
