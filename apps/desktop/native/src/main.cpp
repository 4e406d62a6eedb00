// The executable's entry.
#include "lib/cli.hpp"

int main(int argc, char** argv) { return tolvera::cli_main(argc, argv); }
