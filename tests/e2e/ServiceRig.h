#pragma once
// The whole service as a user runs it: tessan (as a child, with -e -v), a mosquitto broker and
// tessan-readersim with card and SAM models from state files, all in one scratch run folder,
// and a peer on the broker. What the service publishes and what the models hold afterwards are
// both at hand.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Mosquitto.h"
#include "tests/support/MqttPeer.h"
#include "tests/support/ReaderSimProcess.h"
#include "tests/support/TessanProgram.h"
#include "tests/support/TestSupport.h"

namespace E2E {

using nlohmann::json;
using namespace std::chrono_literals;

inline std::filesystem::path example(const std::string& name) {
  return TestSupport::sourceDir() / "sim/examples" / name;
}

class ServiceRig : public testing::Test {
 protected:
  struct Setup {
    // Card and SAM state files, in the reader's field and in slots 0, 1.
    std::vector<json> cards;
    std::vector<json> sams;
    // Sections of the configuration file beside "mqtt", "tcp" and "rfid" (e.g. "keys"), or
    // members added to those (merged into them).
    json extra = json::object();
  };

  // The maker's OrvoDESv2 card and the SAM personalised for it.
  static Setup makerCard() {
    return {{json::parse(TestSupport::readFile(example("orvodesv2-card.json")))},
            {json::parse(TestSupport::readFile(example("mifare-sam-maker.json")))}};
  }

  void start(const Setup& setup) {
    std::vector<std::string> arguments = {"elatec", "--framing", "2"};
    for (size_t i = 0; i < setup.cards.size(); ++i) {
      const auto path = run.path() / ("card" + std::to_string(i) + ".json");
      TestSupport::writeFile(path, setup.cards[i].dump());
      arguments.insert(arguments.end(), {"--card", path.string()});
    }
    for (size_t i = 0; i < setup.sams.size(); ++i) {
      const auto path = run.path() / ("sam" + std::to_string(i) + ".json");
      TestSupport::writeFile(path, setup.sams[i].dump());
      arguments.insert(arguments.end(), {"--sam", path.string()});
    }
    reader = std::make_unique<TestSupport::ReaderSimProcess>(arguments);
    json config = {
        {"mqtt", {{"url", broker.url()}}},
        {"tcp", json::object()},
        {"rfid", {{"device", reader->devicePath()}, {"samKeyStorePath", (run.path() / "keystore").string()}}},
        {"samManager", {{"keyCacheFile", (run.path() / "ks.dat").string()}}}};
    config.update(setup.extra, true);
    const auto file = run.path() / "tessan.conf";
    TestSupport::writeFile(file, config.dump());
    program = std::make_unique<AppTest::Program>(std::vector<std::string>{"-e", "-v", "-f", file.string()},
                                                 run.path());
  }

  ~ServiceRig() override {
    if (HasFailure() && program) std::cerr << program->err().substr(0, 100000);
  }

  // The next message on a topic under the base, parsed; null when none came.
  json take(const std::string& topic, std::chrono::milliseconds timeout = 15s) {
    const auto message = peer.take("orvo/rfid/" + topic, timeout);
    if (message.topic.empty()) return nullptr;
    return json::parse(message.payload);
  }
  void command(const std::string& topic, const json& payload) {
    peer.publish("orvo/rfid/" + topic, payload.dump());
  }
  json request(const std::string& command, const std::string& id, const json& payload) {
    peer.publish("orvo/rfid/" + command + "/request/" + id, payload.dump());
    return take(command + "/response/" + id);
  }
  // Asks for the status until the manager is in `state` (1 Idle, 2 Searching, 3 CardFound).
  bool waitForState(int state) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    do {
      const json status = request("status/get", "wait" + std::to_string(++m_asked), nullptr);
      if (!status.is_null() && status["data"]["device"]["state"] == state) return true;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  // Card `index` as the reader model holds it now.
  json savedCard(size_t index) {
    const auto path = run.path() / ("saved" + std::to_string(index) + ".json");
    EXPECT_EQ(reader->command("save " + std::to_string(index) + " " + path.string()), "ok");
    return json::parse(TestSupport::readFile(path));
  }

  TestSupport::TempDir run;
  TestSupport::MosquittoBroker broker;
  AppTest::MqttPeer peer{broker.url(), {"orvo/rfid/#"}};
  std::unique_ptr<TestSupport::ReaderSimProcess> reader;
  std::unique_ptr<AppTest::Program> program;

 private:
  int m_asked = 0;
};

}  // namespace E2E
