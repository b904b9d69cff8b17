#pragma once
// The ids of a client's calls: five decimal digits (10000 to 99999), counted up from a random
// start and round again after 99999. An id thus comes back only after 90,000 calls of the
// same client, far longer than any reply wait, so a reply that comes after its call gave up
// never meets a new call with its id. (Drawing each id at random would repeat one after a few
// hundred calls.) Thread-safe.

#include <atomic>
#include <cstdint>
#include <string>

namespace MQTT {

class CallIds {
 public:
  static constexpr uint32_t First = 10000;
  static constexpr uint32_t Count = 90000;

  // Starts at a random id.
  CallIds();
  // Starts at First + start % Count.
  explicit CallIds(uint32_t start) : m_next(start % Count) {}

  std::string next();

 private:
  std::atomic<uint32_t> m_next;
};

}  // namespace MQTT
