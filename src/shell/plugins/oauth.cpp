// Placeholder until the OAuth redirect plugin lands.
#include "shell/plugins/oauth.h"

namespace shell::oauth {
namespace {
class Placeholder : public Plugin {
 public:
  std::string_view name() const override { return "oauth"; }
};
}  // namespace

std::unique_ptr<Plugin> plugin() { return std::make_unique<Placeholder>(); }

}  // namespace shell::oauth
