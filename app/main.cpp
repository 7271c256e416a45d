// vandrelume [PROJECT] [--result PATH]: opens PROJECT; with --result, the DaVinci
// Resolve mode, which analyses PROJECT at once and applies the synced copy to PATH.
#include "app/layout.hpp"
#include "app/startup.hpp"
#include "app/theme.hpp"

int main(int argc, char** argv) {
  return vandrelume::run_program(
      argc, argv, {.theme = [](QApplication&) { vandrelume::apply_dark_theme(); }, .content = vandrelume::layout::main_layout});
}
