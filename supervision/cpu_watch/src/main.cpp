// cpu_watch: logs the computer's load once a second until it is killed.
#include "cpu_watch.h"

int main() {
  CpuWatch watch;
  watch.run();
}
