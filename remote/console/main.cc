// portava-console: the administration console of the engine (see CConsole.h).
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "remote/console/CConsole.h"

int main(int argc, char** argv) {
  // A pipe that closes (`| head`) ends the console quietly.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  CConsole console(std::cout, std::cerr);
  const int status = console.Run(arguments);
  std::cout.flush();
  return status;
}
