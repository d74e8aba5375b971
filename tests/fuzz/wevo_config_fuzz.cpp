// Fuzz target: the wrapper configuration reader must give a record or one positioned error for any
// input, never crash, hang or overflow the stack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/config/wevo_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto result = orsel::parse_wevo_config(text);
  if (!result) {
    const std::string& message = result.error().message;
    if (message.find(" at line ") == std::string::npos ||
        message.find(" column ") == std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
