// capture TYPE LOCALE X Y W H < media
// Prints one JSON line per image or sampled video frame.
#include <csignal>
#include <string>
#include <vector>

#include "app/capture.h"
#include "platform/system_layers.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write error, reported like any other
  const std::vector<std::string> args(argv, argv + argc);
  capture::FdReader input(0);
  capture::FdWriter output(1, true);
  capture::FdWriter error(2, false);
  capture::SystemLayers layers;
  capture::Services services = layers.services(input, output, error);
  return capture::run(args, services);
}
