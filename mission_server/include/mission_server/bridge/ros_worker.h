// The mission server's one ROS endpoint: mirrors the robot's state from 33 topics into the live
// state, and drives the navigation stack (two move actions, the map services, five publishers).
// actionlib stays in ros_worker_navigation.cpp; this header carries only plain message types.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <geometry_msgs/Twist.h>
#include <nav_msgs/Odometry.h>
#include <ros/ros.h>
#include <std_msgs/Float32.h>
#include <std_msgs/Float32MultiArray.h>
#include <std_msgs/Int32.h>
#include <std_msgs/Int64.h>
#include <std_msgs/Int8.h>
#include <std_msgs/UInt32.h>
#include <std_msgs/UInt8.h>

#include "korv_msgs/BatteryData.h"
#include "nav_msgs/GPYBM.h"
#include "shared/zt_logger.h"

class TomlWorker;
class DataWorker;
class ROSReconfigure;

class ROSWorker {
 public:
  // How a goal ended, as the done callbacks see it (the action's terminal states, grouped).
  enum class GoalEnd { kSucceeded, kFailed, kCancelled };

  // Subscribes the mirrored topics, advertises the publishers and makes the map-service clients;
  // waits for nothing. Writes PerceptionStateInfo/NavState = 1.
  ROSWorker(TomlWorker* config, DataWorker* store);
  // Waits for a running start-up to end (it ends within a second once CleanHandler::run_loop is
  // false), then drops the clients and shuts every subscriber down.
  ~ROSWorker();
  ROSWorker(const ROSWorker&) = delete;
  ROSWorker& operator=(const ROSWorker&) = delete;

  // Thread entry of the navigation start-up: runs Init on the given ROSWorker.
  static void* RosInit(void* worker);
  // Makes the action clients (once) and waits, in passes of at most 3 s per server and logging
  // each pass, until both move action servers and the reconfiguration services answer, or
  // CleanHandler::run_loop is false. Then NavState = 0. Two calls at once wait for each other.
  void Init();
  // Init on a thread of its own, waited for at most `limit`: true once it finished in time. Later,
  // the start-up goes on in the background and writes NavState = 0 when the stack answers.
  bool InitWithin(std::chrono::milliseconds limit);
  // How many start-ups are waiting now.
  int StartUpsRunning() const { return init_running_.load(); }
  // Drops the navigation link: the reconfiguration clients always, the action clients only when
  // no start-up is waiting on them; zeroes the pose keys and writes NavState = 1.
  void Delete();

  // One goal in the map frame; nav_mode 1 planner (move_base), 0 straight line; manner != 0
  // walks backwards (straight line only). Nothing is sent for another mode or a missing client,
  // and then the answer is false.
  bool SendGoal(float x, float y, float z, float yaw, float manner, float nav_mode);
  // Cancels the goals of the client that sent the running goal (the one Tasking/NavMode selects
  // before any goal was sent), then publishes 1 on "/local/cancel".
  void CancelGoal();
  // The end of a goal, from either client's done callback (spin thread).
  void GoalDone(GoalEnd end);

  // "/change_map" with the map's YAML path: 0 when the service answered with success, else -1.
  int8_t CallSwitchMap(std::string map);
  // "/map_update_server" with the command: 0 when the service answered with result 0, else -1.
  int8_t CallUpdateMap(int command);
  void InitLocation(float x, float y, float z, float yaw);
  void SetObstacleHeight(int level);
  void CmdControl(float vx, float vy, float vyaw);
  void CallRelocation(int value);

  // The reconfiguration clients while the navigation link is up, else null. The holder keeps the
  // instance alive across a concurrent Delete.
  std::shared_ptr<ROSReconfigure> reconfigure();

  // The height published for a navigation gait level (0.15 for an unknown level).
  double ObstacleHeight(int level) const;

  // The 33 mirror callbacks (spin thread).
  void OdomMsgCallback(const nav_msgs::Odometry::ConstPtr& msg);
  void BatteryLevelCallback(const std_msgs::UInt8::ConstPtr& msg);
  void BatteryLevelM27Callback(const std_msgs::Float32::ConstPtr& msg);
  void BatteryCurrentCallback(const std_msgs::Float32::ConstPtr& msg);
  void MotionStatusMsgCallback(const std_msgs::Int32::ConstPtr& msg);
  void ControlModeMsgCallback(const std_msgs::UInt8::ConstPtr& msg);
  void ErrorStatusMsgCallback(const std_msgs::UInt32::ConstPtr& msg);
  void GaitMsgCallback(const std_msgs::Int32::ConstPtr& msg);
  void ChargingStatusMsgCallback(const std_msgs::Int32::ConstPtr& msg);
  void LocationMsgCallback(const std_msgs::Int8::ConstPtr& msg);
  void SpeedMsgCallback(const geometry_msgs::Twist::ConstPtr& msg);
  void CurrentOdomMsgCallback(const std_msgs::Int32::ConstPtr& msg);
  void SumOdomMsgCallback(const std_msgs::Int32::ConstPtr& msg);
  void CurrentRuntimeMsgCallback(const std_msgs::Int64::ConstPtr& msg);
  void SumRuntimeMsgCallback(const std_msgs::Int64::ConstPtr& msg);
  void NavErrorMsgCallback(const std_msgs::Int32::ConstPtr& msg);
  void NavWarningMsgCallback(const std_msgs::Int32::ConstPtr& msg);
  void AbnormalStateCallback(const std_msgs::UInt32::ConstPtr& msg);
  void MapUpdateCallback(const std_msgs::Int8::ConstPtr& msg);
  void BatteryDataMsgCallback(const korv_msgs::BatteryData::ConstPtr& msg);
  void ObstacleStateCallback(const std_msgs::Int32::ConstPtr& msg);
  void MotorTemperatureCallback(const std_msgs::Float32MultiArray::ConstPtr& msg);
  void CmdVelMsgCallback(const geometry_msgs::Twist::ConstPtr& msg);
  void CmdVelCorrectedMsgCallback(const geometry_msgs::Twist::ConstPtr& msg);
  void PoseFeedbackCallback(const std_msgs::Float32MultiArray::ConstPtr& msg);
  void PlannerStatusCallback(const std_msgs::Int32::ConstPtr& msg);
  void PostureStatusCallback(const std_msgs::Int32::ConstPtr& msg);
  void LoseImuCallback(const std_msgs::Int32::ConstPtr& msg);
  void LoseLegOdomCallback(const std_msgs::Int32::ConstPtr& msg);
  void LosePointCallback(const std_msgs::Int32::ConstPtr& msg);
  void RelocationStatusCallback(const std_msgs::Int8::ConstPtr& msg);
  void RtkDataRawCallback(const nav_msgs::GPYBM::ConstPtr& msg);
  void RtkDataFusionCallback(const nav_msgs::Odometry::ConstPtr& msg);

 private:
  struct NavigationLink;  // the two action clients (ros_worker_navigation.cpp)

  void Subscribe();
  void Advertise();
  void MirrorVelocityCommand(const geometry_msgs::Twist& msg);
  // Writes the array's elements under the keys of a SEND_ITEMS list, as far as both reach.
  void StoreArray(const char* group, const std::vector<std::string>& keys, const std::vector<float>& values);
  std::shared_ptr<NavigationLink> link();
  // False once the program or this object is stopping: every wait ends at its next slice.
  bool KeepWaiting() const;

  std::shared_ptr<ROSReconfigure> reconfigure_;
  TomlWorker* config_;
  DataWorker* store_;
  ZtLogger* logger_ = nullptr;
  std::shared_ptr<NavigationLink> link_;
  ros::NodeHandle node_;
  std::vector<ros::Subscriber> subscribers_;
  ros::Publisher cmd_vel_pub_;
  ros::Publisher initial_pose_pub_;
  ros::Publisher obstacle_height_pub_;
  ros::Publisher local_cancel_pub_;
  ros::Publisher reloc_cmd_pub_;
  ros::ServiceClient change_map_client_;
  ros::ServiceClient map_update_client_;
  std::map<int, float> obstacle_heights_;

  // The key lists of the array and bit-field topics, read once (the format document is fixed).
  std::vector<std::string> joint_keys_;
  std::vector<std::string> pose_feedback_keys_;
  std::vector<std::string> abnormal_keys_;
  double motor_max_temperature_ = 0.0;
  double motor_recover_temperature_ = 0.0;

  std::mutex link_mutex_;      // link_, reconfigure_ and last_goal_client_
  std::mutex init_mutex_;      // one Init at a time
  std::atomic<int> init_running_{0};
  std::atomic<bool> stopping_{false};
  int last_goal_client_ = -1;  // 0 straight line, 1 move_base: the client that sent the running goal

  // Memory of single callbacks; each is touched only by its own callback on the spin thread.
  float pos_x_last_ = 0.0f;
  int32_t current_charge_state_last_ = 0;
  int32_t charging_charge_state_last_ = 0;
  int32_t location_status_last_ = 0;
  int32_t location_times_ = 0;
  int32_t planner_status_last_ = 0;
  int32_t relocation_status_last_ = 0;
};
