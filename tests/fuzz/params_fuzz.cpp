// Fuzz target: the page-command argument readers. Besides not crashing, they must agree with a
// complete JSON parser on which texts are JSON at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/downloads/params.h"

namespace {

constexpr std::string_view kPrefix = "invalid args `params` for command `download_file`: ";

bool is_syntax_reason(std::string_view reason) {
  for (const std::string_view meaning :
       {"command download_file missing required key",
        "invalid type:", "invalid value:", "invalid length", "missing field"}) {
    if (reason.starts_with(meaning)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto download = orsel::read_download_file_args(text);
  const auto binary = orsel::read_download_file_by_binary_args(text);
  (void)binary;

  bool refused_as_syntax = false;
  if (!download) {
    const std::string& message = download.error().message;
    if (!message.starts_with(kPrefix)) std::abort();
    refused_as_syntax = is_syntax_reason(std::string_view(message).substr(kPrefix.size()));
  }
  // The complete parser takes a NUL byte for the end of the input; the page never sends one.
  const bool comparable = text.find('\0') == std::string_view::npos;
  if (comparable && refused_as_syntax == nlohmann::json::accept(text)) std::abort();
  return 0;
}
