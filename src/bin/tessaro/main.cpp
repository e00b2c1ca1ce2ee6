// The process entry: prepares the process and hands over to `run`.

#include "bin/tessaro/run.h"
#include "platform/console.h"
#include "platform/interruption.h"

// Command-line arguments are ignored: the program always converts the working directory.
int main() {
  converter::platform::prepare_process();
  converter::platform::catch_interruptions();
  return converter::run();
}
