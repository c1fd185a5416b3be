// ROS service calls with a time limit. ros::ServiceClient::call waits for the answer without a
// bound, so a service that hangs would hold its caller (an operator request, a task) for good.
// Here the call runs on a thread of its own that owns copies of the client and of the request and
// response, and the caller waits for it up to the limit. A call that outlives its caller ends on
// its own once the service answers or its connection drops; nothing it uses belongs to the caller.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>

#include <ros/service_client.h>

enum class ServiceCallOutcome {
  kAnswered,  // the service answered in time; the response is filled in
  kFailed,    // the call failed (no such service, the service refused, the connection dropped)
  kTimedOut,  // no answer within the limit; a late answer is dropped
};

namespace timed_service_call {
// Runs body on a detached thread counted among the calls in flight; false when no thread could be
// started. At process exit the calls still in flight are waited for, briefly, before what they use
// is torn down.
bool StartCounted(std::function<void()> body);
}  // namespace timed_service_call

template <class Service>
ServiceCallOutcome CallServiceWithin(const ros::ServiceClient& client, Service& service,
                                     std::chrono::milliseconds limit) {
  struct Call {
    ros::ServiceClient client;
    Service service;
    std::promise<bool> answered;
  };
  auto call = std::make_shared<Call>();
  call->client = client;
  call->service = service;
  std::future<bool> answered = call->answered.get_future();
  const bool started = timed_service_call::StartCounted([call] {
    bool ok = false;
    try {
      ok = call->client.call(call->service);
    } catch (const std::exception&) {
      ok = false;
    }
    call->answered.set_value(ok);
  });
  if (!started) return ServiceCallOutcome::kFailed;
  if (answered.wait_for(limit) != std::future_status::ready) return ServiceCallOutcome::kTimedOut;
  if (!answered.get()) return ServiceCallOutcome::kFailed;
  service.response = call->service.response;
  return ServiceCallOutcome::kAnswered;
}
