/*
 * Checks file filters and turns dialog outcomes into page answers, with no display involved.
 * filter_patterns runs extension_pattern over each extension and stops at the first failure, whose
 * message names the bad extension. message_kind maps the kind names, and message_answer and
 * file_answer shape the JSON results.
 */
#include "shell/api/dialog_rules.h"

#include <cctype>
#include <nlohmann/json.hpp>

namespace shell {

Result<std::string> extension_pattern(std::string_view extension) {
  auto invalid = [&](const char* why) {
    return Result<std::string>::fail("invalid file filter extension \"" + std::string(extension) +
                                     "\": " + why);
  };
  std::string_view ext = extension;
  // Only one leading dot is dropped: "..png" keeps ".png" and gives "*..[pP][nN][gG]".
  if (ext.starts_with('.')) ext.remove_prefix(1);
  if (ext.empty()) return invalid("empty");
  // "*" or ".*" is the match-all pattern; a '*' anywhere else is refused below.
  if (ext == "*") return std::string("*");
  std::string pattern = "*.";
  for (const char c : ext) {
    if (c == '/' || c == '\0') return invalid("an extension names no folder");
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
      return invalid("an extension holds no pattern characters");
    const auto u = static_cast<unsigned char>(c);
    // Only ASCII letters have a case pair here; every other byte, UTF-8 ones too, stands as is.
    if (u < 0x80 && std::isalpha(u)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

Result<std::vector<std::string>> filter_patterns(const FileFilter& filter) {
  using Patterns = Result<std::vector<std::string>>;
  // Checks run in order: the name, then the presence of extensions, then each extension in turn.
  if (filter.name.empty()) return Patterns::fail("invalid file filter: it has no name");
  if (filter.extensions.empty())
    return Patterns::fail("invalid file filter " + filter.name + ": it has no extension");
  std::vector<std::string> patterns;
  for (const std::string& extension : filter.extensions) {
    auto pattern = extension_pattern(extension);
    if (!pattern) return pattern.error();
    patterns.push_back(std::move(pattern.value()));
  }
  return patterns;
}

Result<MessageKind> message_kind(std::string_view name) {
  if (name == "info") return MessageKind::Info;
  if (name == "warning") return MessageKind::Warning;
  if (name == "error") return MessageKind::Error;
  return Result<MessageKind>::fail("invalid message kind \"" + std::string(name) +
                                   "\": info, warning or error");
}

nlohmann::json message_answer(MessageButtons buttons, DialogOutcome outcome) {
  // A plain message always answers null; for the two-button kinds, Declined and Dismissed both
  // give false.
  if (buttons == MessageButtons::Ok) return nullptr;
  return outcome == DialogOutcome::Accepted;
}

nlohmann::json file_answer(DialogOutcome outcome, const std::vector<std::string>& paths,
                           bool multiple) {
  // An accepted dialog with no paths also answers null. With `multiple` the whole list is
  // returned, even when it holds one path; otherwise only the first path is returned.
  if (outcome != DialogOutcome::Accepted || paths.empty()) return nullptr;
  if (multiple) return paths;
  return paths.front();
}

}  // namespace shell
