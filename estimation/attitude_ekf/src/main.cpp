// attitude_ekf: the pose-fusion node, run under the multicast node supervisor; "start" on
// 239.0.0.1:6666 runs it in a fresh child process.
#include "ekf_node.h"
#include "node_supervisor/udp_node.h"

int main(int argc, char** argv) {
  UdpNode node("attitude_ekf", "239.0.0.1", 6666, call, argc, argv, false, 0);
  node.Run();
}
