// ctest-labels: transfer
// Bringing new SAMs into service: key-store files fetched from a real FTP/FTPS server
// (pyftpdlib), fresh SAM models personalised and unlocked through the key cache, the
// personalisation triggers, downloads that fail or never end, and the "personalize" command.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include "tests/sam/SamManagerFixture.h"
#include "tests/support/FtpServer.h"
#include "tests/support/LogCapture.h"

namespace {
namespace SAMKeyProvisioning_test {

using RFID::Key;
using RFID::KeyStore;
using SamTest::Bytes;
using SamTest::storeKey;
using TestSupport::FtpServer;
using TestSupport::readFile;
using TestSupport::writeFile;
using json = nlohmann::json;

// The lock/unlock-key flag as the key files hold SET (first byte high).
constexpr uint16_t kSetLockUnlock = 0x0004;

// A key store as the key tool makes it for one SAM: master key and the SAM unlock key.
KeyStore storeFor(uint8_t master, const std::string& unlockId, uint8_t unlock) {
  // The second argument of storeKey is the entry the key goes to, so the unlock key lands in entry
  // 2, where the tests look for it. The fill byte makes a key recognisable: with unlock 0x5A the
  // entry must read back as 48 bytes of 0x5A.
  KeyStore store;
  store.add(storeKey("MSK", 0, master, SamTest::kSetAes128, SamTest::kClassHost));
  // This is the one key that carries the lock/unlock flag. Its id is what the tests later expect
  // in the key cache, beside an entry named after the slot number.
  store.add(storeKey(unlockId, 2, unlock, SamTest::kSetAes128 | kSetLockUnlock, SamTest::kClassHost));
  store.add(storeKey("PICC1", 1, 0xC1, SamTest::kSetAes128, SamTest::kClassPicc));
  return store;
}

void saveStore(KeyStore store, const std::filesystem::path& path) {
  // ASSERT_TRUE returns from this helper alone: a failed save marks the test as failed, but the
  // calling test runs on without the file.
  ASSERT_TRUE(store.save(path.string()));
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Two folders stand for the two ends of a transfer: "remote" is what the FTP server offers,
// "keystore" is where the manager puts and looks for key-store files. The key cache "ks.dat" is in
// neither; it lies in the working directory.
struct Provisioning : SamTest::ManagerTest {
  std::filesystem::path remote = dir.path() / "remote";
  std::filesystem::path keystore = dir.path() / "keystore";
  std::unique_ptr<FtpServer> server;

  Provisioning() {
    // The "keystore" folder is deliberately not made here, because a test checks the permissions
    // it gets when the manager creates it. Tests that put files there first must create it
    // themselves.
    std::filesystem::create_directories(remote);
    // The short limit keeps the failing downloads quick. It also sets the size of file that a
    // throttled server cannot deliver in time.
    options.downloadTimeoutSeconds = 2;
  }

  // Replaces the fixture's config, which a running manager goes on reading: the truncation test
  // moves to a new server port this way without calling start() again.
  void configureHost(uint16_t port, const std::string& templ, json tls = json::object()) {
    json hsm{{"host", "127.0.0.1:" + std::to_string(port)},
             {"user", FtpServer::User},
             {"pass", FtpServer::Password},
             {"path", "/"},
             {"mode", "passive"},
             {"cert", ""},
             {"template", templ},
             {"verbose", false},
             {"useTLS", false}};
    // Entries given by the caller win over the defaults above. Despite its name the argument can
    // replace any setting of the section, as the test that passes {"path", "/keys"} does.
    hsm.update(tls);
    // The empty broker and topic list keep SAM servers out of these tests, so the SAMs in the
    // slots are handled locally.
    config = RFID::Config(json{{"hsm", hsm}, {"samServer", {{"broker", ""}, {"username", ""}, {"password", ""},
                                                             {"topics", json::array()}}},
                               {"samKeyStorePath", keystore.string()}});
  }
  void serve(const FtpServer::Options& serverOptions = {}, json tls = json::object()) {
    // The new server is built before the old one is released, so its port can differ from the last
    // one; the configuration must therefore be made again from the new server's port.
    server = std::make_unique<FtpServer>(remote, serverOptions);
    configureHost(server->port(), "TMPL", tls);
  }
};

// A fresh AV2 (AV1 mode) found in a slot is personalised from the file fetched for it, locked,
// and unlocked with the unlock key the file brought into the cache; a second SAM inserted
// later gets its own file the same way.
TEST_F(Provisioning, FreshSamsArePersonalisedFromFetchedFilesAndUnlocked) {
  // Both passes share one fixture, so whatever the first leaves behind would be seen by the
  // second. The removals below and the two lines at the end of the loop bring files, slots and the
  // counter back to the start.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "FTPS" : "FTP");
    // Without this the second pass would find an existing folder, and the check for mode 0700
    // would no longer show how the manager creates it.
    std::filesystem::remove_all(keystore);
    // A cache kept from the first pass would still hold SUK_B and the entry for slot 1, and the
    // exact list of ids expected after the first probe would not match.
    std::filesystem::remove("ks.dat");
    driver->removeSam(0);
    driver->removeSam(1);
    FtpServer::Options serverOptions;
    json tlsSettings{{"useTLS", tls}};
    if (tls) {
      const auto certificate = TestSupport::makeCertificate(dir.path(), "127.0.0.1", "IP:127.0.0.1");
      serverOptions.certificate = dir.path() / "127.0.0.1.pem";
      tlsSettings.update({{"cert", certificate.string()}, {"verifyPeer", true}, {"verifyHost", true}});
    }
    // The name matters twice: its end has to match the mask "*TMPL.dat", and the whole stem,
    // "SAM-A_TMPL", becomes the template name reported for the SAM.
    saveStore(storeFor(0xB0, "SUK_A", 0x5A), remote / "SAM-A_TMPL.dat");
    // This name does not end in "TMPL.dat", so the log must still report one file found, not two.
    writeFile(remote / "other.dat", "not for this template");
    serve(serverOptions, tlsSettings);

    auto first = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
    driver->insertSam(0, first);
    {
      TestSupport::LogCapture log;
      start().probe();
      const std::string text = log.text();
      EXPECT_TRUE(contains(text, "WARN: SAM is in AV1 mode. Attempting auto-personalize."));
      EXPECT_TRUE(contains(text, "Listing files from remote path (mask=*TMPL.dat) : ftp://127.0.0.1:"));
      EXPECT_TRUE(contains(text, "Found 1 file(s)"));
      EXPECT_TRUE(contains(text, "Adding unlock key to cache : SUK_A"));
      // Comparing with !tls checks both directions: the warning must appear in the plain FTP pass
      // and must be absent in the FTPS pass.
      EXPECT_EQ(contains(text, "WARN: Fetching key stores without TLS"), !tls);
      EXPECT_FALSE(contains(text, FtpServer::Password));
      // The unlock key is sixteen bytes of 0x5A, so a hex dump of it in the log would contain this
      // text.
      EXPECT_FALSE(contains(text, "5A5A5A5A"));
    }
    EXPECT_EQ(found, 1);
    EXPECT_EQ(first->mode(), Sim::MifareSam::Mode::AV2);
    EXPECT_TRUE(first->locked());
    const auto sam = manager->sam(0);
    EXPECT_EQ(sam->info().templ, "SAM-A_TMPL");
    EXPECT_TRUE(sam->info().unlocked);
    EXPECT_FALSE(std::filesystem::exists(keystore / "SAM-A_TMPL.dat")) << "removed once it served";
    EXPECT_EQ(SamTest::permissions(keystore), 0700u) << "the key-store folder is made for its owner only";
    EXPECT_EQ(SamTest::permissions("ks.dat"), 0600u);
    // "0" is the entry for the slot itself, which lets the SAM be unlocked again after a restart;
    // "SUK_A" is the key under the id it had in the file.
    EXPECT_EQ(KeyStore("ks.dat").ids(), (std::vector<std::string>{"0", "SUK_A"}));

    // The host now offers the second SAM's file.
    std::filesystem::remove(remote / "SAM-A_TMPL.dat");
    saveStore(storeFor(0xB1, "SUK_B", 0x6B), remote / "SAM-B_TMPL.dat");
    auto second = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
    driver->insertSam(1, second);
    // The same manager probes again, so slot 0 is already known and the count rises from 1 to 2
    // for the SAM in slot 1 alone.
    manager->probe();
    EXPECT_EQ(found, 2);
    EXPECT_EQ(manager->sam(1)->info().templ, "SAM-B_TMPL");
    EXPECT_TRUE(manager->sam(1)->info().unlocked);
    EXPECT_EQ(second->keyStore().entry(2).keys, Bytes(48, 0x6B));
    // The first SAM must keep its own unlock key: the second file may not be applied to a SAM that
    // is already in service.
    EXPECT_EQ(first->keyStore().entry(2).keys, Bytes(48, 0x5A));
    EXPECT_EQ(KeyStore("ks.dat").ids(), (std::vector<std::string>{"0", "1", "SUK_A", "SUK_B"}));
    // Left in place, this file would match the mask in the FTPS pass too, giving two files where
    // one is expected. SAM-A's file needs no such care, as the next pass writes it anew.
    std::filesystem::remove(remote / "SAM-B_TMPL.dat");
    found = 0;
  }
}

// One file serves one SAM: the next file is not applied over it, and stays for another SAM.
TEST_F(Provisioning, AutoPersonalisationStopsAtTheFirstFileThatSucceeds) {
  config = RFID::Config(json{{"samKeyStorePath", keystore.string()}});
  std::filesystem::create_directories(keystore);
  // A valid store under the cache's name: it counts among the three files found, but is refused
  // for its name. SUK_C must therefore not turn up in the cache checked at the end.
  saveStore(storeFor(0xB2, "SUK_C", 0x7C), keystore / "ks.dat");
  saveStore(storeFor(0xB0, "SUK_A", 0x5A), keystore / "m1.dat");
  saveStore(storeFor(0xB1, "SUK_B", 0x6B), keystore / "m2.dat");
  auto model = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  driver->insertSam(0, model);
  TestSupport::LogCapture log;
  start().probe();
  EXPECT_TRUE(contains(log.text(), "Found 3 key store file(s)"));
  EXPECT_TRUE(contains(log.text(), "WARN: Will not process : " + (keystore / "ks.dat").string()));
  EXPECT_EQ(manager->sam(0)->info().templ, "m1");
  EXPECT_TRUE(manager->sam(0)->info().unlocked);
  EXPECT_FALSE(std::filesystem::exists(keystore / "m1.dat"));
  EXPECT_TRUE(std::filesystem::exists(keystore / "m2.dat"));
  // This is the file in the key-store folder, not the cache of the same name in the working
  // directory that is read below.
  EXPECT_TRUE(std::filesystem::exists(keystore / "ks.dat"));
  EXPECT_EQ(model->keyStore().entry(2).keys, Bytes(48, 0x5A));
  EXPECT_EQ(KeyStore("ks.dat").ids(), (std::vector<std::string>{"0", "SUK_A"}));
}

// A transfer cut off by the time limit leaves nothing behind; a file that arrived cut short is
// refused, kept and logged; neither stops the SAM from being added.
TEST_F(Provisioning, TruncatedKeyStoresAreNeverApplied) {
  KeyStore big = storeFor(0xB0, "SUK_A", 0x5A);
  // Adds entries 3 to 39, making 40 keys in all. At 256 bytes per second the limit of 2 seconds
  // lets through roughly 512 bytes, far less than the file holds.
  for (int i = 3; i < 40; ++i) big.add(storeKey("PICC" + std::to_string(i), i, uint8_t(i), SamTest::kSetAes128, SamTest::kClassPicc));
  saveStore(big, remote / "SAM-A_TMPL.dat");
  serve({.certificate = {}, .bytesPerSecond = 256});
  driver->insertSam(0, std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2));
  {
    TestSupport::LogCapture log;
    start().probe();
    EXPECT_TRUE(contains(log.text(), "ERROR: ")) << log.text();
  }
  EXPECT_EQ(found, 1);
  // Still in AV1 mode means that no part of the key store was applied, although the SAM itself was
  // added.
  EXPECT_EQ(manager->sam(0)->info().mode, "AV1");
  EXPECT_TRUE(std::filesystem::is_empty(keystore)) << "no partial or scratch file";

  // A file the host itself holds cut short.
  server.reset();
  std::string content = readFile(remote / "SAM-A_TMPL.dat");
  // Cuts the file to under half, for example from 2000 bytes to 997.
  content.resize(content.size() / 2 - 3);
  writeFile(remote / "SAM-A_TMPL.dat", content);
  // The default options set no slow rate, so the shortened file arrives complete. The failure now
  // comes from loading the file, not from the transfer.
  serve();
  driver->removeSam(0);
  driver->insertSam(0, std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2));
  TestSupport::LogCapture log;
  manager->probe();
  EXPECT_TRUE(contains(log.text(), "ERROR: Failed to load key store file"));
  EXPECT_EQ(manager->sam(0)->info().mode, "AV1");
  EXPECT_TRUE(std::filesystem::exists(keystore / "SAM-A_TMPL.dat"));
  EXPECT_EQ(SamTest::permissions(keystore / "SAM-A_TMPL.dat"), 0600u) << "a kept key store is the owner's only";
}

// Key-store files that are all unreadable leave the SAM as it was: that is a failure, and
// the SAM is added without an unlock attempt. No file, or only the cache, is no failure.
TEST_F(Provisioning, AutoPersonalisationWithEveryFileUnreadableFails) {
  config = RFID::Config(json{{"samKeyStorePath", keystore.string()}});
  std::filesystem::create_directories(keystore);
  // Written before the manager starts, so that the cache is not empty. With an empty cache no
  // unlock would be tried anyway, and the last check of this test would prove nothing.
  saveStore(storeFor(0xB3, "SUK_D", 0x7D), "ks.dat");  // a cached key to try
  driver->insertSam(0, std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2));
  start().probe();
  const auto sam = manager->sam(0);
  ASSERT_TRUE(sam);
  EXPECT_EQ(manager->handleAutoPersonalize(sam).code(), 0) << "no key store file";
  saveStore(storeFor(0xB2, "SUK_C", 0x7C), keystore / "ks.dat");
  EXPECT_EQ(manager->handleAutoPersonalize(sam).code(), 0) << "the cache alone";

  writeFile(keystore / "a.dat", "not a key store");
  writeFile(keystore / "b.dat", std::string(13, '\x5A'));
  // One readable file would be enough to avoid this code; here both candidates fail to load and
  // the "ks.dat" beside them does not count as a candidate.
  EXPECT_EQ(manager->handleAutoPersonalize(sam).code(), 306);
  EXPECT_EQ(sam->info().mode, "AV1");
  EXPECT_TRUE(std::filesystem::exists(keystore / "a.dat")) << "kept for a later attempt";

  TestSupport::LogCapture log;
  driver->removeSam(0);
  // Probing while the slot is empty makes the manager drop the old SAM, so the next probe treats
  // the new model as a fresh arrival and runs automatic personalisation on it.
  manager->probe();
  driver->insertSam(0, std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2));
  manager->probe();
  EXPECT_TRUE(contains(log.text(), "ERROR: Failed to load key store file"));
  EXPECT_FALSE(contains(log.text(), "Unlocking SAM in slot #0")) << log.text();
}

// A host that accepts the connection and never answers holds the probe for the time limit only;
// key-store files already present are still used.
TEST_F(Provisioning, AHostThatNeverAnswersDelaysTheProbeByTheTimeLimitOnly) {
  // The socket listens but accept() is not called. The kernel completes the TCP handshake from the
  // backlog, so the client connects and then waits for an FTP greeting that does not come.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the system picks a free one here; getsockname() below reads it
  // back for the configuration.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  configureHost(ntohs(address.sin_port), "TMPL");
  std::filesystem::create_directories(keystore);
  saveStore(storeFor(0xB0, "SUK_A", 0x5A), keystore / "SAM-A_TMPL.dat");
  driver->insertSam(0, std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2));
  TestSupport::LogCapture log;
  const auto begin = std::chrono::steady_clock::now();
  start().probe();
  // The bound is far above the 2-second limit, so a slow machine does not fail the test while a
  // probe that hangs still does.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  ::close(silent);
  EXPECT_TRUE(contains(log.text(), "ERROR: "));
  EXPECT_EQ(manager->sam(0)->info().templ, "SAM-A_TMPL");
  EXPECT_TRUE(manager->sam(0)->info().unlocked);
}

// With no template every "*.dat" of the host matches, the host's "ks.dat" too: it never lands
// on the key cache, even when the key-store directory is the working directory.
TEST_F(Provisioning, TheHostsKsDatIsNeverDownloaded) {
  saveStore(storeFor(0xB0, "SUK_A", 0x5A), remote / "ks.dat");
  saveStore(storeFor(0xB1, "SUK_B", 0x6B), remote / "X.dat");
  // serve() is not used because it always sets the template "TMPL"; this test needs an empty one,
  // which makes the mask "*.dat".
  server = std::make_unique<FtpServer>(remote, FtpServer::Options{});
  configureHost(server->port(), "");
  start();
  TestSupport::LogCapture log;
  // "." is the working directory, where the manager keeps its own "ks.dat". Skipping the host's
  // file is not a failure, so the download still reports success.
  EXPECT_TRUE(manager->downloadFromHsm("."));
  EXPECT_TRUE(contains(log.text(), "WARN: Will not download : ks.dat"));
  EXPECT_TRUE(std::filesystem::exists("X.dat"));
  // No SAM was inserted or probed, so nothing else here would have written a cache; a "ks.dat" at
  // this point could only have come from the host.
  EXPECT_FALSE(std::filesystem::exists("ks.dat"));
}

// The host's path and the template choose what is fetched: "*" + template + ".dat" in that folder.
TEST_F(Provisioning, ThePathAndTemplateOfTheHostChooseTheFiles) {
  std::filesystem::create_directories(remote / "keys");
  // Each unwanted file fails on one condition: "keys/A_OTHER.dat" has the right folder but the
  // wrong template, "B_TMPL.dat" the right template but the wrong folder.
  for (const char* name : {"keys/A_TMPL.dat", "keys/A_OTHER.dat", "B_TMPL.dat"}) writeFile(remote / name, "x");
  server = std::make_unique<FtpServer>(remote, FtpServer::Options{});
  configureHost(server->port(), "TMPL", {{"path", "/keys"}});
  start();
  TestSupport::LogCapture log;
  EXPECT_TRUE(manager->downloadFromHsm(keystore.string()));
  EXPECT_TRUE(contains(log.text(), "Listing files from remote path (mask=*TMPL.dat) : ftp://127.0.0.1:" +
                                       std::to_string(server->port()) + "/keys"));
  EXPECT_EQ(TestSupport::readFile(keystore / "A_TMPL.dat"), "x");
  // A default-constructed directory iterator is the end, so the distance is the number of entries.
  // One entry means that neither another key store nor a scratch file was left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keystore), {}), 1);
}

struct Triggers : SamTest::ManagerTest {};

TEST_F(Triggers, OnlyAv1AndAv2SamsWithAnotherTemplateArePersonalised) {
  struct Case {
    std::string what;
    // A function, not a finished model, so that each case gets a SAM of its own when its turn
    // comes.
    std::function<std::shared_ptr<Sim::MifareSam>()> model;
    std::string target;
    bool required;
  };
  const auto av2With = [](const std::string& templ) {
    // The template is captured by value because the returned function runs after av2With has
    // returned, when a reference to its argument could be dangling.
    return [templ] {
      auto model = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
      if (templ == "Unknown") {
        model->personalise({}, "", false);
        // The cases count on this state being taken as an unknown template, which differs from
        // merely another one: with no target configured, an unknown SAM still needs personalising
        // while "OTHER" does not.
        for (uint8_t i = 12; i < 16; ++i) model->keyStore().kuc(i).limit = 0xFFFFFFFF;
      } else {
        model->personalise({}, templ, false);
      }
      return model;
    };
  };
  // The table gives the rule: AV1 mode and an unknown template call for personalisation, another
  // template does so when a target is set, and a matching template or a new AV3 does not.
  const std::vector<Case> cases{
      {"AV1 mode", [] { return std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2); }, "TMPL", true},
      {"AV2 unknown", av2With("Unknown"), "TMPL", true},
      {"AV2 unknown, no target", av2With("Unknown"), "", true},
      {"AV2 other", av2With("OTHER"), "TMPL", true},
      {"AV2 other, no target", av2With("OTHER"), "", false},
      {"AV2 same", av2With("TMPL"), "TMPL", false},
      {"AV3 new", [] { return std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3); }, "TMPL", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config = RFID::Config(json{{"samKeyStorePath", (dir.path() / "keystore").string()}});
    // Going through toJson() gives a full section to edit, so the host and template can be changed
    // while the other settings stay as they were.
    json section = config.toJson();
    section["hsm"]["host"] = "";
    section["hsm"]["template"] = c.target;
    config = RFID::Config(section);
    driver->removeSam(0);
    driver->insertSam(0, c.model());
    start();
    // The SAM is turned on directly and no probe is run, since a probe could personalise it and
    // change the very state the question is about.
    auto sam = std::make_shared<RFID::SAM>(std::make_shared<NFC::Reader>(driver)->turnOnSam(0));
    EXPECT_EQ(manager->isPersonalizationRequired(sam), c.required);
  }
}

using PersonalizeCommand = SamTest::ManagerTest;

TEST_F(PersonalizeCommand, KeysFromAFileInTheKeyStoreDirectoryOrFromJson) {
  auto model = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  driver->insertSam(0, model);
  // The probe comes before any key-store file exists. Otherwise automatic personalisation would
  // use the files, and the SAM would not be fresh when the commands reach it.
  start().probe();
  std::filesystem::create_directories(dir.path() / "keystore");
  saveStore(storeFor(0xB0, "SUK_A", 0x5A), dir.path() / "keystore" / "CMD.dat");
  saveStore(storeFor(0xB1, "SUK_B", 0x6B), dir.path() / "keystore" / "ks.dat");
  // This store and the "ks.dat" above are both valid, so when a command naming them is refused, it
  // is for the name or path and not for unreadable content.
  saveStore(storeFor(0xB2, "SUK_C", 0x7C), dir.path() / "outside.dat");
  // Drops what the probe sent, so that the check below sees traffic caused by the commands alone.
  model->journal().clear();
  const auto sam = manager->sam(0);
  // Covers missing, wrongly typed and empty keys, names that leave the folder, and the cache's
  // name. The explicit length 7 keeps the zero byte in "ks.dat\0": it differs from "ks.dat" as a
  // string, yet C file functions would open the same file.
  for (const json& args : {json(nullptr), json::array(), json{{"other", 1}}, json{{"keys", nullptr}},
                           json{{"keys", "../outside.dat"}}, json{{"keys", "ks.dat"}}, json{{"keys", ".."}},
                           json{{"keys", std::string("ks.dat\0", 7)}},
                           json{{"keys", ""}}, json{{"keys", "missing.dat"}}, json{{"keys", 12}},
                           json{{"keys", {{"position", "x"}}}}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(manager->handlePersonalizeCmd(sam, args).code(), 306);
  }
  // An empty list is accepted as a request with nothing to do, unlike the empty file name, which
  // is refused above.
  EXPECT_EQ(manager->handlePersonalizeCmd(sam, json{{"keys", json::array()}}).code(), 0);
  EXPECT_TRUE(SamTest::headers(*model).empty()) << "nothing sent for refused or empty keys";

  // The name is looked up in the configured key-store folder, and its stem becomes the template,
  // just as with automatic personalisation.
  EXPECT_EQ(manager->handlePersonalizeCmd(sam, json{{"keys", "CMD.dat"}}).code(), 0);
  EXPECT_EQ(sam->info().templ, "CMD");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "keystore" / "CMD.dat")) << "a command deletes nothing";
  EXPECT_FALSE(std::filesystem::exists("ks.dat")) << "nor caches the unlock key";
  EXPECT_EQ(model->keyStore().entry(2).keys, Bytes(48, 0x5A));
}

}  // namespace SAMKeyProvisioning_test
}  // namespace
