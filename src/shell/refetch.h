// Which of the web engine's downloads the application fetches again by itself.
#pragma once

#include <cstdint>
#include <string_view>

namespace shell {

// What the engine's request and answer say about a download it is about to start.
struct AnswerHead {
  std::string_view method;         // the request's, upper case as sent
  std::string_view url;            // the address that answered
  int status = 0;                  // 0 when the answer has none (blob:, data:)
  int64_t content_length = -1;     // -1 when the answer gives none
  std::string_view accept_ranges;  // the Accept-Ranges field; empty when none
};

// True for an answer that a second request gets again as it is, and whose size makes that worth
// it (see RefetchableDownload in shell.h). Anything made for one request, such as the answer to
// a POST, or that may differ the next time (no `Accept-Ranges: bytes`), is the engine's to save.
bool can_fetch_again(const AnswerHead& head);

}  // namespace shell
