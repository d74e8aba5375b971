// The shell configuration reader: the package settings and the shell settings it acts on; every
// other member of the text is skipped.
#include <nlohmann/json.hpp>

#include "shell/api/programs.h"
#include "shell/api/url_scope.h"
#include "shell/shell.h"

namespace shell {
namespace {

using nlohmann::json;

// Reads members by name; a wrong type fails with the member's dotted path. Members that are
// absent keep their defaults unless they are required.
class Reader {
 public:
  // Holds a reference to `object`, so that JSON value must outlive the reader. An empty `path`
  // marks the top level, where errors name the bare key.
  Reader(const json& object, std::string path) : object_(object), path_(std::move(path)) {}

  // The first failure recorded here, or one adopted from a nested reader; any later failure is
  // dropped.
  std::optional<Error> error() const { return error_; }

  const json* member(std::string_view key, bool required = false) {
    // Once an error is recorded every read becomes a no-op, so the remaining defaults stay
    // untouched and only the first problem is reported.
    if (error_) return nullptr;
    auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) fail(key, "is missing");
      return nullptr;
    }
    return &*it;
  }

  void text(std::string_view key, std::string& out, bool required = false) {
    if (const json* v = member(key, required)) {
      // On a wrong type `out` keeps its previous value.
      if (!v->is_string()) return fail(key, "must be a string");
      out = v->get<std::string>();
    }
  }

  void optional_text(std::string_view key, std::optional<std::string>& out) {
    if (const json* v = member(key)) {
      // An explicit null clears the value; an absent member leaves it as it was.
      if (v->is_null()) return out.reset();
      if (!v->is_string()) return fail(key, "must be a string or null");
      out = v->get<std::string>();
    }
  }

  void flag(std::string_view key, bool& out) {
    if (const json* v = member(key)) {
      if (!v->is_boolean()) return fail(key, "must be true or false");
      out = v->get<bool>();
    }
  }

  void texts(std::string_view key, std::vector<std::string>& out, bool required = false) {
    if (const json* v = member(key, required)) {
      if (!v->is_array()) return fail(key, "must be a list of strings");
      // The list is cleared only once the member is known to be an array. A bad item stops the
      // loop with the earlier items kept: ["a", 1] leaves {"a"} and an error.
      out.clear();
      for (const json& item : *v) {
        if (!item.is_string()) return fail(key, "must be a list of strings");
        out.push_back(item.get<std::string>());
      }
    }
  }

  // A nested object, or null when absent (or after an error).
  std::optional<Reader> object(std::string_view key, bool required = false) {
    const json* v = member(key, required);
    if (!v) return std::nullopt;
    if (!v->is_object()) {
      fail(key, "must be an object");
      return std::nullopt;
    }
    // The nested reader extends the path: under "shell", key "security" gives "shell.security".
    // Its errors stay in it until the caller adopts them.
    return Reader(*v, join(key));
  }

  void adopt(const Reader& inner) {
    // Keeps the outer reader's own first error if it already has one.
    if (!error_ && inner.error_) error_ = inner.error_;
  }

  void fail(std::string_view key, std::string_view why) {
    // Path "shell" with key "scope" and why "must be a list" gives: "shell.scope" must be a list.
    if (!error_) error_ = Error{"\"" + join(key) + "\" " + std::string(why)};
  }

 private:
  std::string join(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  const json& object_;
  std::string path_;
  std::optional<Error> error_;
};

void read_remote_access(Reader& security, Settings& settings) {
  const json* list = security.member("remoteAccess");
  if (!list) return;
  // Errors in list entries name their position, as in "shell.security.remoteAccess[2].windows" is
  // missing.
  if (!list->is_array()) return security.fail("remoteAccess", "must be a list");
  for (size_t i = 0; i < list->size(); ++i) {
    const std::string key = "remoteAccess[" + std::to_string(i) + "]";
    if (!(*list)[i].is_object()) return security.fail(key, "must be an object");
    Reader entry((*list)[i], "shell.security." + key);
    RemoteAccess access;
    entry.text("host", access.host);
    // "windows" is the one required member; the others keep the defaults of RemoteAccess.
    entry.texts("windows", access.windows, true);
    entry.flag("pageApi", access.page_api);
    entry.texts("plugins", access.plugins);
    entry.optional_text("scheme", access.scheme);
    security.adopt(entry);
    // A faulty entry is never added, but the entries read before it stay in `settings`.
    if (security.error()) return;
    settings.remote_access.push_back(std::move(access));
  }
}

// "args": absent or false (no arguments), true (any), or a list with one rule per argument: a
// text (that argument) or {"pattern": "<regular expression>"} (an argument it matches whole).
void read_argument_rules(Reader& entry, const json& args, ProgramPermission& permission) {
  if (args.is_boolean()) {
    permission.arguments = args.get<bool>() ? ProgramPermission::Arguments::Anything
                                            : ProgramPermission::Arguments::Without;
    return;
  }
  const char* kind = "must be true, false or a list of texts and {\"pattern\": ...} objects";
  if (!args.is_array()) return entry.fail("args", kind);
  // An empty list still selects Listed, just with no rules at all.
  permission.arguments = ProgramPermission::Arguments::Listed;
  for (const json& rule : args) {
    if (rule.is_string()) {
      // The second member is false for literal text and true for the regular-expression form
      // below.
      permission.rules.push_back({rule.get<std::string>(), false});
      continue;
    }
    // Only an object whose single member is "pattern" qualifies: {"pattern": "x", "y": 1} has size
    // 2 and fails like any other type.
    const auto pattern = rule.is_object() && rule.size() == 1 ? rule.find("pattern") : rule.end();
    if (pattern == rule.end() || !pattern->is_string()) return entry.fail("args", kind);
    if (auto error = argument_pattern_error(pattern->get<std::string>()))
      return entry.fail("args", "holds a pattern that is no regular expression: " + *error);
    permission.rules.push_back({pattern->get<std::string>(), true});
  }
}

void read_program_scope(Reader& shell_api, Settings& settings) {
  const json* list = shell_api.member("scope");
  if (!list) return;
  if (!list->is_array()) return shell_api.fail("scope", "must be a list");
  for (size_t i = 0; i < list->size(); ++i) {
    const std::string key = "scope[" + std::to_string(i) + "]";
    if (!(*list)[i].is_object()) return shell_api.fail(key, "must be an object");
    Reader entry((*list)[i], "shell.pageApi.shell." + key);
    ProgramPermission permission;
    entry.text("program", permission.program, true);
    // Skipped when "program" is missing, which has already failed; a present empty text fails
    // here.
    if (!entry.error() && !permission.program.starts_with('/'))
      entry.fail("program", "must be an absolute path");
    // Without "args" the permission keeps its default argument mode.
    if (const json* args = entry.member("args")) read_argument_rules(entry, *args, permission);
    shell_api.adopt(entry);
    if (shell_api.error()) return;
    settings.program_scope.push_back(std::move(permission));
  }
}

}  // namespace

Result<Config> parse_config(std::string_view json_text) {
  json root;
  try {
    root = json::parse(json_text);
  } catch (const json::parse_error& e) {
    // A syntax error from nlohmann becomes the failure message, and no member is read.
    return Result<Config>::fail(e.what());
  }
  if (!root.is_object()) return Result<Config>::fail("the configuration must be a JSON object");

  Config config;
  Settings& s = config.settings;
  // The empty path keeps top-level errors unprefixed, as in "package" is missing.
  Reader top(root, "");
  // "package" is required, and so are its "productName" and "version".
  if (auto package = top.object("package", true)) {
    package->text("productName", config.package.name, true);
    package->text("version", config.package.version, true);
    package->text("authors", config.package.authors);
    package->text("description", config.package.description);
    top.adopt(*package);
  }
  if (auto shell = top.object("shell")) {
    if (auto security = shell->object("security")) {
      read_remote_access(*security, s);
      shell->adopt(*security);
    }
    if (auto page_api = shell->object("pageApi")) {
      if (auto fs = page_api->object("fs")) {
        fs->texts("scope", s.fs_scope);
        page_api->adopt(*fs);
      }
      if (auto http = page_api->object("http")) {
        http->texts("scope", s.http_scope);
        // A pattern that is not one would refuse quietly at every request: say so at start.
        if (!http->error()) {
          // Parsed only when the list was read without error, so a type error is reported rather
          // than a pattern error.
          if (auto scope = UrlScope::parse(s.http_scope); !scope)
            http->fail("scope",
                       "holds an address pattern that is not one: " + scope.error().message);
        }
        page_api->adopt(*http);
      }
      if (auto shell_api = page_api->object("shell")) {
        read_program_scope(*shell_api, s);
        page_api->adopt(*shell_api);
      }
      // Errors climb one level per adopt. After a security error is adopted into `shell`,
      // shell->object("pageApi") returns nothing because `shell` already holds an error.
      shell->adopt(*page_api);
    }
    top.adopt(*shell);
  }
  // The first recorded error replaces the whole result, and the partly filled configuration is
  // discarded.
  if (auto e = top.error()) return *e;
  return config;
}

}  // namespace shell
