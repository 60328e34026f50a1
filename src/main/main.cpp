#include <string>
#include <vector>

#include "main/commandline.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return veltrane::main::Entry(args);
}
