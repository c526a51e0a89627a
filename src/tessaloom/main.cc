#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/paths.h"
#include "tessaloom/session.h"

int main(int argc, char** argv) {
  ConsoleOpenStandardHandles();
  return SessionRun(PathProcessArguments(argc, argv));
}
