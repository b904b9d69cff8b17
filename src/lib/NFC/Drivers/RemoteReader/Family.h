#pragma once
// What sets one terminal family apart on the shared protocol: its log prefix, its reply waits
// and how it reads a reply that lacks an output item.

#include <string>

namespace RemoteReader {

struct Family {
  // A reply without an output item of the command (the result item is always required).
  enum class MissingItem {
    ReadsAsEmpty,  // the output is 0 or empty
    Fails,         // the command fails with Reader::Malformed
  };

  std::string logPrefix;  // "[T2151]", "[cvend]"
  int commandWaitMs = 1000;
  int pingWaitMs = 50;
  MissingItem missingItem = MissingItem::ReadsAsEmpty;
};

}  // namespace RemoteReader
