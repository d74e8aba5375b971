// Placeholder until the window state plugin lands.
#include "shell/plugins/window_state.h"

namespace shell::window_state {
namespace {
class Placeholder : public Plugin {
 public:
  std::string_view name() const override { return "window-state"; }
};
}  // namespace

std::unique_ptr<Plugin> plugin(Options) { return std::make_unique<Placeholder>(); }
Status save_window_state(const AppHandle&, uint32_t) { return {}; }

}  // namespace shell::window_state
