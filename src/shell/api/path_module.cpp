// The path module: the standard folders and the path text operations of path_text.h.
#include <cstdlib>
#include <memory>

#include "shell/api/file_scope.h"
#include "shell/api/operations.h"
#include "shell/api/path_text.h"

namespace shell::gtk {
namespace {

using json = nlohmann::json;

// A folder by its scope variable, at its real location when it exists.
template <const char* kVariable>
Result<json> folder(OperationCall& oc) {
  // The scope variable's text and the application's bundle identifier pick the folder. When
  // scope_folder gives nothing, the call is rejected, whatever the reason. When real_location
  // gives nothing, such as for a folder that does not exist yet, the unresolved path is the
  // answer.
  const auto path = scope_folder(kVariable, oc.call.app().context().bundle_identifier);
  if (!path) return Result<json>::fail(std::string("no ") + kVariable + " folder: HOME is not set");
  if (auto real = real_location(path->string())) return json(*real);
  return json(path->string());
}

// A string literal cannot be a template argument, but a named array with static storage can; each
// name's text both picks the folder in scope_folder and appears in the rejection, such as "no
// DOWNLOAD folder".
constexpr char kDownload[] = "DOWNLOAD";
constexpr char kHome[] = "HOME";
constexpr char kData[] = "DATA";
constexpr char kConfig[] = "CONFIG";
constexpr char kCache[] = "CACHE";
constexpr char kTemp[] = "TEMP";
constexpr char kAppData[] = "APPDATA";

}  // namespace

// Each folder entry is its own instantiation of folder, bound to one variable.
void add_path_module(OperationTable& table) {
  table.push_back({"path|download_dir", RunOn::Worker, folder<kDownload>});
  table.push_back({"path|home_dir", RunOn::Worker, folder<kHome>});
  table.push_back({"path|data_dir", RunOn::Worker, folder<kData>});
  table.push_back({"path|config_dir", RunOn::Worker, folder<kConfig>});
  table.push_back({"path|cache_dir", RunOn::Worker, folder<kCache>});
  table.push_back({"path|temp_dir", RunOn::Worker, folder<kTemp>});
  table.push_back({"path|app_data_dir", RunOn::Worker, folder<kAppData>});
  // An absent or null "parts" reads as an empty list, so join and resolve then get no parts at
  // all; a list holding anything other than strings rejects the call.
  table.push_back({"path|join", RunOn::Worker, [](OperationCall& oc) -> Result<json> {
                     return json(join_paths(oc.args.texts("parts")));
                   }});
  table.push_back({"path|resolve", RunOn::Worker, [](OperationCall& oc) -> Result<json> {
                     return json(resolve_paths(oc.args.texts("parts")));
                   }});
  table.push_back({"path|normalize", RunOn::Worker, [](OperationCall& oc) -> Result<json> {
                     return json(normalize_path(oc.args.text("path")));
                   }});
  table.push_back({"path|dirname", RunOn::Worker, [](OperationCall& oc) -> Result<json> {
                     return json(path_dirname(oc.args.text("path")));
                   }});
  // The path is read first, so a call missing both members is rejected for the path; a missing
  // "ext" is passed as an empty text.
  table.push_back({"path|basename", RunOn::Worker, [](OperationCall& oc) -> Result<json> {
                     const std::string path = oc.args.text("path");
                     return json(path_basename(path, oc.args.optional_text("ext").value_or("")));
                   }});
  table.push_back({"path|extname", RunOn::Worker, [](OperationCall& oc) -> Result<json> {
                     return json(path_extname(oc.args.text("path")));
                   }});
  table.push_back({"path|is_absolute", RunOn::Worker, [](OperationCall& oc) -> Result<json> {
                     return json(path_is_absolute(oc.args.text("path")));
                   }});
}

}  // namespace shell::gtk
