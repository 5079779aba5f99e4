/*
 * Passes the program's command-line arguments to the library's run function.
 */
#include <string>
#include <vector>

#include "lib/run.hpp"

namespace velotra_desktop {

// Starting at argv + 1 leaves out the program name, so run gets only the arguments.
int main(int argc, char** argv) { velotra_desktop_lib::run(std::vector<std::string>(argv + 1, argv + argc)); }

}  // namespace velotra_desktop

int main(int argc, char** argv) { return velotra_desktop::main(argc, argv); }
