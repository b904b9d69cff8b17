#pragma once
// An Elatec TWN device model on a pseudo terminal, for the driver and facade tests, with the
// function calls it received.

#include <gtest/gtest.h>

#include <memory>

#include "sim/models/readers/ElatecDevice.h"
#include "tests/support/TestSupport.h"

namespace ElatecTest {

using Sim::Bytes;

struct ReaderOnPty {
  explicit ReaderOnPty(Sim::ElatecTwn::Identity identity = {},
                       Sim::ElatecFraming::Kind framing = Sim::ElatecFraming::BinaryCrc)
      : reader(std::make_shared<Sim::ElatecTwn>(std::move(identity))),
        device(std::make_unique<Sim::ElatecDevice>(framing, reader)) {}

  // The function calls the reader received since the last call, as hex.
  std::vector<std::string> calls() {
    return device->locked([](Sim::ElatecTwn& r) {
      std::vector<std::string> hex;
      for (const Bytes& command : r.journal().commands()) hex.push_back(TestSupport::toHex(command));
      r.journal().clear();
      return hex;
    });
  }

  std::shared_ptr<Sim::ElatecTwn> reader;
  std::unique_ptr<Sim::ElatecDevice> device;
};

}  // namespace ElatecTest
