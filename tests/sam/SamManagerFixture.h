#pragma once
// A SAM manager on the simulated reader, working in a directory of its own (status file, key
// cache and key-store directory all live there), with its signals counted.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "Korvel/SAM/SAMManager.h"
#include "NFC/Reader/Reader.h"
#include "sim/driver/Driver.h"
#include "sim/models/sams/MifareSam.h"
#include "tests/sam/SamSlots.h"
#include "tests/support/TestSupport.h"

namespace SamTest {

// The model's lock/unlock key entry: one AES-128 value as A, B and C, versions 0, 1 and 2.
inline Sim::SamKeyEntry modelUnlockEntry(uint8_t fill) {
  return modelHostEntry(fill, 0, Sim::SamKeyEntry::SetLockUnlockKey);
}

// An AV2 personalised with template "TMPL", locked, holding the lock/unlock key at position 2.
inline std::shared_ptr<Sim::MifareSam> lockedAv2(uint8_t unlockFill) {
  auto model = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  model->personalise({{0, modelHostEntry(0x11, 0)}, {2, modelUnlockEntry(unlockFill)}}, "TMPL", true);
  return model;
}

inline mode_t permissions(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 0777) : 0;
}

struct ManagerTest : testing::Test {
  TestSupport::TempDir dir;
  std::filesystem::path previous = std::filesystem::current_path();
  std::shared_ptr<Sim::Driver> driver = std::make_shared<Sim::Driver>(3);
  RFID::Config config;
  RFID::SAMManager::Options options;
  std::unique_ptr<RFID::SAMManager> manager;
  int found = 0, removed = 0, changed = 0;

  ManagerTest() {
    std::filesystem::current_path(dir.path());
    driver->open("sim", 0, nullptr);
    config.setSamServer({});
    config.setSamKeyStorePath((dir.path() / "keystore").string());
  }
  ~ManagerTest() override {
    manager.reset();
    std::filesystem::current_path(previous);
  }

  // A manager as a fresh process starts it: the status file read anew.
  RFID::SAMManager& start() {
    manager.reset();
    manager = std::make_unique<RFID::SAMManager>(std::make_shared<NFC::Reader>(driver), config, options,
                                                 std::make_shared<RFID::SAMStatusFile>());
    manager->samFound.connect([this](auto) { ++found; });
    manager->samRemoved.connect([this](auto) { ++removed; });
    manager->samChanged.connect([this](auto) { ++changed; });
    return *manager;
  }

  // Takes the model out and puts it back: powered off, locked again.
  void reinsert(int slot) {
    auto model = std::dynamic_pointer_cast<Sim::MifareSam>(driver->sam(slot));
    driver->removeSam(slot);
    driver->insertSam(slot, model);
  }
};

}  // namespace SamTest
