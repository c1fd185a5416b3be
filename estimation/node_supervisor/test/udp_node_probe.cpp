// A supervisor on 239.0.0.1:6666 over a trivial node body.
//   udp_node_probe NAME PIDFILE sleep|return [START_DELAY_S]
// The body writes its process id to PIDFILE and a line to standard output, then sleeps for ever ("sleep") or returns ("return").
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "node_supervisor/udp_node.h"

namespace {

int body(int argc, char** argv) {
  const std::string path = argv[2];
  const std::string tmp = path + ".tmp";
  if (FILE* f = fopen(tmp.c_str(), "w")) {
    fprintf(f, "%d\n", static_cast<int>(getpid()));
    fclose(f);
    rename(tmp.c_str(), path.c_str());
  }
  // Not flushed: the supervisor must get a child's lines out although the child is killed.
  printf("body running pid=%d\n", static_cast<int>(getpid()));
  if (argc > 3 && std::string(argv[3]) == "return") return 7;
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: udp_node_probe NAME PIDFILE sleep|return [START_DELAY_S]\n");
    return 2;
  }
  const int delay = argc > 4 ? atoi(argv[4]) : 0;
  UdpNode node(argv[1], "239.0.0.1", 6666, body, argc, argv, false, delay);
  node.Run();
}
