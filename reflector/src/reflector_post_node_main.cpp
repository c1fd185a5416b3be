// reflector_post_node: the charging-post locator.
#include <ros/ros.h>

#include "reflector_post/location.h"
#include "shared/bundle_paths.h"
#include "shared/zt_logger.h"

int main(int argc, char** argv) {
  ros::init(argc, argv, "reflector_post_node");
  ZtLogger::initialize("reflector_post_node", bundle::kLogDir, bundle::kLogProperties, 3000);
  {
    // The inner scope destroys the locator as soon as spin returns, before main ends and static
    // objects are destroyed.
    Location location;
    ros::spin();
  }
  return 0;
}
