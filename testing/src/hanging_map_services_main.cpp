// hanging_map_services: "/change_map" and "/map_update_server" that take every call and never
// answer it, in a process of their own, so that a test's process can end while one of its calls
// is still blocked. Runs until killed.
#include "test_doubles/fake_nav_stack.h"

int main(int argc, char** argv) {
  ros::init(argc, argv, "hanging_map_services", ros::init_options::AnonymousName);
  test_doubles::FakeMapServices maps;
  maps.SetHanging(true);
  ros::waitForShutdown();
  return 0;
}
