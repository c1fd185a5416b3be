// ms_echo_server: the bare operator-framing echo server as a program, the baseline of benchmarks
// written as scripts. Prints "port N", then serves until its stdin closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "echo_server.h"

int main() {
  EchoServer echo;
  std::printf("port %d\n", echo.port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
