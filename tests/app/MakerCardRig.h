#pragma once
// A service's card manager on the in-process driver, holding one of the maker's example cards
// (sim/examples) and the maker's personalised SAM in slot 0, its files in a folder of its own.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Korvel/Manager/Manager.h"
#include "Korvel/Values/Config.h"
#include "sim/models/cards/CardFactory.h"
#include "sim/models/sams/MifareSam.h"
#include "src/app/Layouts.h"
#include "tests/support/LockedDriver.h"
#include "tests/support/TestSupport.h"

namespace AppTest {

class MakerCardRig {
 protected:
  // Places the card of `cardFile` and the SAM, and sets the reader's settings to read the card
  // through the layouts `templates` names.
  void placeMakerCard(const std::string& cardFile, const std::map<int, std::string>& templates) {
    const auto example = [](const std::string& name) {
      return nlohmann::json::parse(TestSupport::readFile(TestSupport::sourceDir() / "sim/examples" / name));
    };
    IPC::registerLayouts();
    card = Sim::loadCard(example(cardFile));
    auto sam = std::make_shared<Sim::MifareSam>();
    sam->loadState(example("mifare-sam-maker.json"));
    driver->with([&](Sim::Driver& d) {
      d.placeCard(card);
      d.insertSam(0, sam);
    });
    rfid.setDevice("sim");
    rfid.setSamEnabled(true);
    rfid.setSamServer({});
    rfid.setSamKeyStorePath((dir.path() / "keystore").string());
    rfid.setFirmwarePath((dir.path() / "firmware").string());
    rfid.setDesfireCardTemplates(templates);
  }

  // The manager's options for this driver, its files in this rig's folder, searching briskly.
  RFID::ManagerOptions managerOptions() const {
    RFID::ManagerOptions options;
    options.driver = driver;
    options.searchPace = std::chrono::milliseconds(2);
    options.samManager.keyCacheFile = (dir.path() / "ks.dat").string();
    options.samStatuses = std::make_shared<RFID::SAMStatusFile>((dir.path() / "SAMstatuses").string());
    return options;
  }

  TestSupport::TempDir dir;
  std::shared_ptr<TestSupport::LockedDriver> driver = std::make_shared<TestSupport::LockedDriver>();
  std::shared_ptr<Sim::CardModel> card;
  RFID::Config rfid;
};

}  // namespace AppTest
