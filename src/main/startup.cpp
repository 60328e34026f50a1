#include "libs/logx/log.h"
#include "main/commandline.h"

namespace veltrane::main {

int Startup(CommandLine& cl) {
  logx::Info.Print("Initializing modules.");
  return 0;
}

}  // namespace veltrane::main
