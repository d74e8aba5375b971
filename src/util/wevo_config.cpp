// Placeholder until the configuration reader lands.
#include "util/wevo_config.h"

namespace orsel {

shell::Result<WevoConfig> parse_wevo_config(std::string_view) {
  return shell::Error{"not implemented at line 1 column 1"};
}

}  // namespace orsel
