#pragma once
// A synchronous request across threads: the requester queues a message whose payload holds a
// reply signal (member `reply`, a shared pointer to a `Signal`) and blocks until the serving
// thread has emitted it. The serving handler answers by emitting `reply` exactly once.

#include <utility>

#include "core/Log.h"

namespace LinuxLib {

enum class RequestResult {
  Answered,    // the reply was emitted and onReply ran with its arguments
  NotQueued,   // the service is not running, its queue is full, or the requester is its own thread
  Unanswered,  // the service could not handle the request, or the wait failed
};

// Sends `payload` to `service` and waits without limit for the answer; `onReply` runs on the
// serving thread with the reply's arguments. A request that cannot be queued fails at once.
// Whatever the outcome, the reply keeps no slot of this call, so a late answer can never
// reach the requester's locals.
template <typename Service, typename Payload, typename OnReply>
RequestResult request(Service& service, const Payload& payload, OnReply&& onReply) {
  if (service.inServiceThread()) {
    // The service would wait for itself.
    service.log(Log::Level::Error, "Request from the service's own thread refused");
    return RequestResult::NotQueued;
  }
  auto& reply = *payload.reply;
  bool answered = false;
  reply.connect([&answered, &onReply](auto&&... args) {
    answered = true;
    onReply(std::forward<decltype(args)>(args)...);
  });
  if (!service.sendMsg(payload)) {
    reply.clear();
    return RequestResult::NotQueued;
  }
  const bool woken = reply.emitted.Wait(-1);
  // Taking the reply's lock also orders the handler's writes before the reads below.
  reply.clear();
  return woken && answered ? RequestResult::Answered : RequestResult::Unanswered;
}

}  // namespace LinuxLib
