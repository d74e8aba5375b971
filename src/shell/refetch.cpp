/*
 * Decides whether a download the engine is about to save may instead be fetched again, from the
 * request's method, the answering address, status, length and Accept-Ranges field; each small
 * helper checks one field and can_fetch_again needs all of them to pass.
 */
#include "shell/refetch.h"

#include <strings.h>

#include "shell/shell.h"

namespace shell {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  // The last non-blank is found whenever the first is, so the length never wraps: " ab " gives
  // first 1, last 2, so a length of 2.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The field is a list of range units ("bytes", "none", or units of other kinds).
bool ranges_in_bytes(std::string_view field) {
  while (!field.empty()) {
    const auto comma = field.find(',');
    // A missing comma makes substr take the rest, so the last unit is checked too; each unit is
    // trimmed and compared without case, so " Bytes " counts.
    if (equal_ignoring_case(trimmed(field.substr(0, comma)), "bytes")) return true;
    if (comma == std::string_view::npos) break;
    field.remove_prefix(comma + 1);
  }
  return false;
}

bool web_address(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"})
    if (url.size() > scheme.size() && equal_ignoring_case(url.substr(0, scheme.size()), scheme))
      return true;
  return false;
}

}  // namespace

bool can_fetch_again(const AnswerHead& head) {
  return head.method == "GET" && web_address(head.url) && head.status == 200 &&
         head.content_length >= kRefetchMinimumBytes && ranges_in_bytes(head.accept_ranges);
}

}  // namespace shell
