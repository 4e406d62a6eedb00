#include "shell/phase.hpp"

#include "platform/log.hpp"

namespace tolvera {

void on_second_instance(platform::App&, std::vector<std::string> args, std::string) {
  // The windows to bring forward and the deep-link facility come in a later stage; until
  // then a second start is only noted.
  log::info("tolvera_translate_lib::lib", "second start with {} argument(s)",
            args.empty() ? 0 : args.size() - 1);
}

}  // namespace tolvera
