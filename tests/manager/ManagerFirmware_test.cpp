// Reader firmware updates: which files suit which reader, the version a file name carries, and
// the update pass of the card manager with its progress events, file marks and reboot waits.
// ctest-labels: firmware

#include <gtest/gtest.h>

#include <algorithm>

#include "Korvel/Manager/FirmwareFiles.h"
#include "tests/manager/ManagerRig.h"
#include "tests/support/LogCapture.h"

namespace ManagerTest {
namespace {
namespace ManagerFirmware_test {

using Op = Sim::Driver::Op;
using std::chrono::milliseconds;

// Expected lists must follow this byte-wise sort, where capitals come before small letters:
// "MonetFW.mfh" stands before "a.mfh". Without it the comparison would hang on the order in which
// the directory is read.
std::vector<std::string> names(const std::vector<std::string>& paths) {
  std::vector<std::string> result;
  for (const std::string& path : paths) result.push_back(std::filesystem::path(path).filename().string());
  std::sort(result.begin(), result.end());
  return result;
}

struct SelectionCase {
  std::string manufacturer;
  std::string model;
  std::vector<std::string> files;
};

// Found by GoogleTest through argument-dependent lookup, so it has to stay in the namespace of its
// type; a failing case is then named by maker and model.
void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.manufacturer << "/" << c.model; }

class FileSelection : public testing::TestWithParam<SelectionCase> {};

TEST_P(FileSelection, TakesTheFilesOfTheReadersMakerAndModelOnly) {
  const SelectionCase c = GetParam();
  TestSupport::TempDir dir;
  // The same directory serves each case. Three of these names are in no expected list: the hidden
  // file, the one already marked ".done" and the text file.
  for (const char* name : {"a.mfh", "MonetFW.mfh", "rdr-app-1.2.3.bin.P.signed", "cvend2-fw-1.tar.gz", "x.tar.gz",
                           ".hidden.mfh", "b.mfh.done", "notes.txt"})
    TestSupport::writeFile(dir.path() / name, "x");
  // The name has a fitting ending but it is a directory, so a listing that matched by name alone
  // would fail the .mfh cases.
  std::filesystem::create_directory(dir.path() / "sub.mfh");
  EXPECT_EQ(names(RFID::FirmwareFiles(c.manufacturer, c.model).list(dir.path().string())), c.files);
}

// The maker is compared with its case, as "T21xx" takes .mfh files and "T21XX" takes none. For
// FEIG the model does not matter: "Monet" there still gets the archives and not MonetFW.mfh. For
// Terminal Technologies the model narrows the choice, and an unlisted model such as "Other" falls
// back to every visible .mfh file.
INSTANTIATE_TEST_SUITE_P(
    Readers, FileSelection,
    testing::Values(SelectionCase{"Terminal Technologies", "Monet", {"MonetFW.mfh"}},
                    SelectionCase{"Terminal Technologies", "Other", {"MonetFW.mfh", "a.mfh"}},
                    SelectionCase{"T21xx", "T2151", {"MonetFW.mfh", "a.mfh"}},
                    SelectionCase{"Terminal Technologies", "IntelliReader", {"rdr-app-1.2.3.bin.P.signed"}},
                    SelectionCase{"FEIG", "cVEND", {"cvend2-fw-1.tar.gz", "x.tar.gz"}},
                    SelectionCase{"FEIG", "Monet", {"cvend2-fw-1.tar.gz", "x.tar.gz"}},
                    SelectionCase{"TWN4", "Elatec", {}}, SelectionCase{"T21XX", "T2151", {}}));

struct VersionCase {
  std::string model;
  std::string path;
  std::string version;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.path; }

class FileVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(FileVersion, IsTakenFromTheFileNameByPosition) {
  const VersionCase c = GetParam();
  EXPECT_EQ(RFID::FirmwareFiles("Terminal Technologies", c.model).version(c.path), c.version);
}

// The third to fifth pieces count when an IntelliReader name is cut at dashes and dots: rdr, app,
// 1, 2, 3 gives "1.2.3", while app, 1, 2, 3, bin gives "2.3.bin". For other models it is the
// second to fourth piece between dots. A name with too few pieces, such as fw.1.2.mfh, gives an
// empty version.
INSTANTIATE_TEST_SUITE_P(
    Names, FileVersion,
    testing::Values(VersionCase{"Other", "./fw.1.2.3.mfh", "1.2.3"}, VersionCase{"Other", "./fw.mfh", ""},
                    VersionCase{"Other", "fw.1.2.mfh", ""},
                    // A dot in a directory name does not shift the pieces.
                    VersionCase{"Other", "/opt/fw.d/fw.1.2.3.mfh", "1.2.3"},
                    VersionCase{"IntelliReader", "./rdr-app-1.2.3.bin.P.signed", "1.2.3"},
                    VersionCase{"IntelliReader", "./app-1.2.3.bin.P.signed", "2.3.bin"},
                    VersionCase{"IntelliReader", "/var/fw-2.d/rdr-app-1.2.3.bin.P.signed", "1.2.3"},
                    VersionCase{"IntelliReader", "app-1.bin.P.signed", ""}));

// The last path has the prefix in its directory, which must not count. Nothing needs to follow the
// prefix, as the second path shows.
TEST(FeigSystemFirmware, IsNamedByTheFileNameAlone) {
  EXPECT_TRUE(RFID::FirmwareFiles::isFeigSystemFirmware("/fw/cvend2-fw-2.0.tar.gz"));
  EXPECT_TRUE(RFID::FirmwareFiles::isFeigSystemFirmware("cvend2-fw-.tar.gz"));
  EXPECT_FALSE(RFID::FirmwareFiles::isFeigSystemFirmware("/fw/cvend2-app-2.0.tar.gz"));
  EXPECT_FALSE(RFID::FirmwareFiles::isFeigSystemFirmware("/fw/cvend2-fw-dir/app.tar.gz"));
}

// The update pass on the in-process driver; the driver's updater answers as the test says.
struct UpdatePass : Rig {
  UpdatePass() { options.idlePeriods[RFID::Manager::Initializing] = 1; }

  // Call it before runPass(), since the manager reads maker, model and firmware once it has opened
  // the reader. The firmware text is what a file's version is compared with.
  void reader(const std::string& manufacturer, const std::string& model, const std::string& firmware) {
    driver->with([&](Sim::Driver& d) {
      Sim::Driver::Info info;
      info.manufacturer = manufacturer;
      info.model = model;
      info.firmware = firmware;
      d.setInfo(info);
    });
  }
  // Each update: whether it succeeds and whether the reader reboots, by file name; the
  // progress reports it makes.
  void updater(std::function<bool(const std::string& name, bool& reboot)> answer,
               std::vector<int> progress = {}) {
    driver->with([&](Sim::Driver& d) {
      // The callback outlives this call and runs on the manager's thread, so it holds its own
      // copies of the answer and the progress list.
      d.setFirmwareUpdater([this, answer, progress](const std::string& file, bool& reboot,
                                                    const NFC::Driver::Progress& report) {
        for (int percent : progress) report(percent, 1, 30);
        std::lock_guard lock(updatedLock);
        // Recorded before the answer is asked for, so updates() also lists the updates that fail.
        updated.push_back(std::filesystem::path(file).filename().string());
        return answer(std::filesystem::path(file).filename().string(), reboot);
      });
    });
  }
  void file(const std::string& name) { TestSupport::writeFile(firmware() / name, "image"); }
  std::filesystem::path firmware() const { return dir.path() / "firmware"; }
  std::vector<std::string> files() { return TestSupport::entries(firmware()); }
  std::vector<std::string> updates() {
    std::lock_guard lock(updatedLock);
    return updated;
  }
  // Starts and waits for `count` events; a request served afterwards shows that the step
  // which emitted the last of them is over.
  void runPass(size_t count) {
    // The count covers the events from the start on, including the first "state Idle" and the
    // reader's info. A failed ASSERT here leaves this helper only; the calling test goes on to its
    // own checks.
    start();
    ASSERT_TRUE(events->waitForCount(count));
    ASSERT_TRUE(manager->setLed(0));
  }

  // Guards the list below, which the updater fills on the manager's thread while the test reads it
  // from its own.
  std::mutex updatedLock;
  std::vector<std::string> updated;
};

// Both names carry no version, so version() gives "", which equals the reader's empty firmware:
// the first file looked at counts as installed. Which of the two that is depends on the directory
// order, hence the counts below instead of names.
TEST_F(UpdatePass, AFileAlreadyInstalledIsMarkedDoneAndEndsThePassLeavingTheOthers) {
  reader("T21xx", "T2151", "");
  file("a.mfh");
  file("b.mfh");
  updater([](const std::string&, bool&) { return true; });
  runPass(4);
  EXPECT_TRUE(updates().empty());
  const std::vector<std::string> left = files();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [](auto& n) { return n.ends_with(".mfh.done"); }), 1);
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [](auto& n) { return n.ends_with(".mfh"); }), 1);
  EXPECT_EQ(events->events(), (std::vector<std::string>{"state Idle", "info T21xx/T2151", "state Updating",
                                                        "state Idle"}));
}

// Each report is measured against the last one passed on, beginning at 0: 3 is dropped, 7 is told,
// 9 is only 2 further and is dropped, 15 is 8 further and is told, and so is 100. Three progress
// events and the four of a plain pass make the seven waited for.
TEST_F(UpdatePass, ProgressIsReportedInStepsOfMoreThanFourPercent) {
  reader("T21xx", "T2151", "1.0.0");
  file("fw.2.0.0.P.mfh");
  updater([](const std::string&, bool&) { return true; }, {3, 7, 9, 15, 100});
  runPass(7);
  EXPECT_EQ(events->events(),
            (std::vector<std::string>{"state Idle", "info T21xx/T2151", "state Updating", "progress 7 1 30",
                                      "progress 15 1 30", "progress 100 1 30", "state Idle"}));
  EXPECT_EQ(files(), (std::vector<std::string>{"fw.2.0.0.P.mfh.done"}));
}

TEST_F(UpdatePass, AFailedUpdateIsMarkedFailedAndThePassGoesOn) {
  reader("T21xx", "T2151", "1.0.0");
  file("x.2.0.0.P.mfh");
  file("y.3.0.0.P.mfh");
  updater([](const std::string& name, bool&) { return name.starts_with("y"); });
  TestSupport::LogCapture log;
  runPass(4);
  EXPECT_EQ(files(), (std::vector<std::string>{"x.2.0.0.P.mfh.failed", "y.3.0.0.P.mfh.done"}));
  // A failed update shows in the file's mark and the log; it is neither sent as an error event nor
  // left as this thread's error.
  EXPECT_EQ(events->count("error 100 Device I/O error"), 0u);
  EXPECT_NE(log.text().find("[Korvel] Update Failed"), std::string::npos);
  EXPECT_EQ(manager->error().code(), 0);
}

// The driver still reports firmware 1.0.0 after the update, so it is the ".done" mark that keeps
// the second opening from flashing the file again: the events end with the info and no second
// "state Updating".
TEST_F(UpdatePass, AnUpdateThatRebootsTheReaderWaitsAMinuteAndOpensTheReaderAgain) {
  reader("T21xx", "T2151", "1.0.0");
  file("fw.2.0.0.mfh");
  updater([](const std::string&, bool& reboot) {
    reboot = true;
    return true;
  });
  TestSupport::LogCapture log;
  runPass(6);
  EXPECT_EQ(recordedWaits(), (std::vector<milliseconds>{milliseconds(60000)}));
  EXPECT_EQ(events->events(), (std::vector<std::string>{"state Idle", "info T21xx/T2151", "state Updating",
                                                        "state Initializing", "state Idle", "info T21xx/T2151"}));
  EXPECT_EQ(driver->with([](Sim::Driver& d) { return d.callCount(Op::Open); }), 2u);
  // The name has no "P" part, unlike fw.2.0.0.P.mfh in the other tests; that alone brings the
  // warning and does not stop the update.
  EXPECT_NE(log.text().find("[Korvel] WARNING: Firmware is not a Production build"), std::string::npos);
}

// The reader's reboot is not slept through on the manager's thread: a request meanwhile is
// answered at once (the reader is not initialised), and the reader is opened again only after.
TEST_F(UpdatePass, ARequestDuringTheWaitForTheRebootIsAnsweredAtOnce) {
  // Without the rig's wait function the manager uses its own wait, which is what this test is
  // about.
  options.wait = nullptr;
  // Long enough that the reader cannot be opened again before the checks below have run.
  options.rebootWait = std::chrono::seconds(30);
  reader("T21xx", "T2151", "1.0.0");
  file("fw.2.0.0.P.mfh");
  updater([](const std::string&, bool& reboot) {
    reboot = true;
    return true;
  });
  start();
  ASSERT_TRUE(events->waitFor("state Initializing"));
  EXPECT_FALSE(manager->beep(10, 1000, 10, 0));
  EXPECT_EQ(manager->error().code(), 101);
  EXPECT_EQ(driver->with([](Sim::Driver& d) { return d.callCount(Op::Open); }), 1u);
  // The mark is already set during the wait, before the reader is back.
  EXPECT_EQ(files(), (std::vector<std::string>{"fw.2.0.0.P.mfh.done"}));
}

// A FEIG reader: no version check; system updates refused by old firmware, else waited for
// five minutes.
struct FeigCase {
  std::string firmware;
  std::vector<std::string> files;
  // Empty when the update is refused; the test takes its number of events from this.
  std::vector<milliseconds> waits;
};

void PrintTo(const FeigCase& c, std::ostream* os) { *os << c.firmware; }

class FeigUpdate : public UpdatePass, public testing::WithParamInterface<FeigCase> {};

TEST_P(FeigUpdate, SystemUpdatesFollowTheReadersFirmware) {
  const FeigCase c = GetParam();
  reader("FEIG", "cVEND", c.firmware);
  file("cvend2-fw-x.tar.gz");
  updater([](const std::string&, bool& reboot) {
    reboot = true;
    return true;
  });
  // A refused update ends the pass after four events. A carried out one adds "state Initializing"
  // and the second opening, which makes six.
  runPass(c.waits.empty() ? 4 : 6);
  EXPECT_EQ(files(), c.files);
  EXPECT_EQ(recordedWaits(), c.waits);
}

// The border lies between 1.0.5, still refused, and 1.0.6. A refused file keeps its name without a
// mark, so it stays a candidate for a later pass.
INSTANTIATE_TEST_SUITE_P(Firmwares, FeigUpdate,
                         testing::Values(FeigCase{"1.0.5", {"cvend2-fw-x.tar.gz"}, {}},
                                         FeigCase{"1.0.4", {"cvend2-fw-x.tar.gz"}, {}},
                                         FeigCase{"1.0.6", {"cvend2-fw-x.tar.gz.done"}, {milliseconds(300000)}}));

// Firmware and file version are both empty here, which for a T21xx reader would end the pass as
// already installed; this reader is flashed all the same. It reports a reboot too, yet no wait is
// recorded.
TEST_F(UpdatePass, APaymentTerminalTakesOnlyItsOwnFileWithoutVersionCheckOrWait) {
  reader("Terminal Technologies", "Monet", "");
  file("MonetFW.mfh");
  file("other.mfh");
  updater([](const std::string&, bool& reboot) {
    reboot = true;
    return true;
  });
  runPass(6);
  EXPECT_EQ(updates(), (std::vector<std::string>{"MonetFW.mfh"}));
  EXPECT_EQ(files(), (std::vector<std::string>{"MonetFW.mfh.done", "other.mfh"}));
  EXPECT_TRUE(recordedWaits().empty());
}

// With the rename failed, the second opening finds the file under its old name and the reader
// still at 1.0.0. The manager therefore has to remember by itself what it flashed, or each reboot
// would lead to another update.
TEST_F(UpdatePass, AFileThatCannotBeRenamedIsNotFlashedAgain) {
  reader("T21xx", "T2151", "1.0.0");
  file("fw.2.0.0.P.mfh");
  // A directory in the way of the new name: the rename fails.
  std::filesystem::create_directories(firmware() / "fw.2.0.0.P.mfh.done" / "keep");
  updater([](const std::string&, bool& reboot) {
    reboot = true;
    return true;
  });
  TestSupport::LogCapture log;
  runPass(6);
  EXPECT_EQ(updates(), (std::vector<std::string>{"fw.2.0.0.P.mfh"}));
  EXPECT_EQ(events->events(), (std::vector<std::string>{"state Idle", "info T21xx/T2151", "state Updating",
                                                        "state Initializing", "state Idle", "info T21xx/T2151"}));
  EXPECT_NE(log.text().find("ERROR: Could not rename"), std::string::npos);
}

}  // namespace ManagerFirmware_test
}  // namespace
}  // namespace ManagerTest
