// The executable's entry.
#include "shell/cli.hpp"

int main(int argc, char** argv) {
  return tolvera::cli_main(argc, argv);
}
