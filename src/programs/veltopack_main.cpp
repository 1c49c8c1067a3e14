/*
 * Hands runVeltopack the arguments that follow the program's own name.
 */
#include <string>
#include <vector>

#include "publish/veltopack.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return velto::runVeltopack(args);
}
