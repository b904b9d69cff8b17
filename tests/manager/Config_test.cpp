/*
 * Pins down how the settings are merged, read, written, checked and printed. Given JSON is laid
 * over a complete default section, and a value of the wrong type is stored as it is; it is refused
 * when a getter reads it or when the section is checked. Config::parse() takes text through the
 * same merge, checks the result and reports bad input as std::invalid_argument. Several tests
 * compare with one JSON copy of the defaults, so a changed default has to be changed there too.
 * Others capture the log or stdout to show that passwords stay out of them.
 */
#include "Korvel/Values/Config.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "Korvel/Values/SecretMask.h"
#include "tests/support/LogCapture.h"

using nlohmann::json;
using RFID::Config;

namespace {
namespace Config_test {

// The expected defaults are written out by hand and not taken from Config, so a default that
// changes by accident fails the comparison. "hsm" has no "verifyPeer" or "verifyHost" member: when
// they are absent, hsm() derives both from "useTLS".
const json defaultSection = json::parse(R"({
  "device": "/dev/rfid",
  "baudrate": 115200,
  "tagTypes": {"highFreq": 1, "lowFreq": 0},
  "samCheckMsec": 600000,
  "samEnabled": true,
  "samKeyStorePath": "./keystore",
  "firmwarePath": ".",
  "initReTries": 0,
  "cardTypes": {
    "ultralight": ["OrvoLUC", "OrvoLUCv2"],
    "desfire": {"A9C002": "OrvoDESv2", "A9C003": "OrvoDESv3", "A9C004": "OrvoDESv4"}
  },
  "samServer": {"broker": "", "username": "", "password": "",
                "topics": ["orvo/rfid", "orvo/+/rfid", "orvo/+/+/rfid"]},
  "hsm": {"host": "", "user": "", "pass": "", "path": "", "mode": "passive", "template": "",
          "cert": "", "verbose": false, "useTLS": false}
})");

// The double braces make an object, {"baudrate": 9600} for instance. With single braces the JSON
// library would build a two-element array of name and value, which Config refuses to merge.
json withMember(const std::string& name, const json& value) {
  return json{{name, value}};
}

TEST(ConfigTest, DefaultsAreTheWholeSection) {
  const Config config;
  EXPECT_EQ(config.toJson(), defaultSection);
  EXPECT_EQ(config.device(), "/dev/rfid");
  EXPECT_EQ(config.baudrate(), 115200u);
  EXPECT_EQ(config.tagTypesHF(), 1u);
  EXPECT_EQ(config.tagTypesLF(), 0u);
  EXPECT_EQ(config.samCheckPeriod(), 600000u);
  EXPECT_TRUE(config.samEnabled());
  EXPECT_EQ(config.samKeyStorePath(), "./keystore");
  EXPECT_EQ(config.firmwarePath(), ".");
  EXPECT_EQ(config.initReTries(), 0);
  EXPECT_EQ(config.ultralightCardTemplates(), (std::vector<std::string>{"OrvoLUC", "OrvoLUCv2"}));
  EXPECT_EQ(config.desfireCardTemplates(),
            (std::map<int, std::string>{
                {0xA9C002, "OrvoDESv2"}, {0xA9C003, "OrvoDESv3"}, {0xA9C004, "OrvoDESv4"}}));
  const Config::SAMServer server = config.samServer();
  EXPECT_EQ(server.broker, "");
  EXPECT_EQ(server.topics, (std::vector<std::string>{"orvo/rfid", "orvo/+/rfid", "orvo/+/+/rfid"}));
  const Config::HSM hsm = config.hsm();
  EXPECT_EQ(hsm.mode, "passive");
  EXPECT_FALSE(hsm.useTLS);
  // TLS is off by default, so both derived checks read as false.
  EXPECT_FALSE(hsm.verifyPeer);
  EXPECT_FALSE(hsm.verifyHost);
  EXPECT_NO_THROW(config.check());
}

// A member left out keeps its default, inside an object of settings too; the DESFire table and
// lists are values of their own and are taken whole.
TEST(ConfigTest, EachGivenMemberReplacesItsDefaultAndObjectsKeepTheMembersLeftOut) {
  const Config onlyDevice(withMember("device", "/dev/ttyACM0"));
  json expected = defaultSection;
  expected["device"] = "/dev/ttyACM0";
  EXPECT_EQ(onlyDevice.toJson(), expected);

  const Config brokerOnly(withMember("samServer", {{"broker", "tcp://10.0.0.5:1883"}}));
  // The expected object is the default one with a single member changed, which proves that the
  // merge goes into "samServer" and does not swap it for the one-member object given.
  expected = defaultSection["samServer"];
  expected["broker"] = "tcp://10.0.0.5:1883";
  EXPECT_EQ(brokerOnly.toJson()["samServer"], expected);
  EXPECT_EQ(brokerOnly.samServer().topics, (std::vector<std::string>{"orvo/rfid", "orvo/+/rfid", "orvo/+/+/rfid"}));

  // The merge enters "cardTypes", so the ultralight list survives, but stops at "desfire": the
  // three default applications are gone and only F01010 is left.
  const Config desfireOnly(withMember("cardTypes", {{"desfire", {{"F01010", "PinexDESv1"}}}}));
  EXPECT_EQ(desfireOnly.ultralightCardTemplates(), (std::vector<std::string>{"OrvoLUC", "OrvoLUCv2"}));
  EXPECT_EQ(desfireOnly.desfireCardTemplates(), (std::map<int, std::string>{{0xF01010, "PinexDESv1"}}));

  const Config oneTopic(withMember("samServer", {{"topics", {"depot/rfid"}}}));
  EXPECT_EQ(oneTopic.samServer().topics, (std::vector<std::string>{"depot/rfid"}));

  // A value of another type than its default's is taken as given, for check() to refuse.
  const Config hsmText(withMember("hsm", "keys.example"));
  // The text has displaced the whole default object, so hsm() finds no object to read from and
  // throws, while toJson() still shows what was given.
  EXPECT_EQ(hsmText.toJson()["hsm"], "keys.example");
  EXPECT_THROW(hsmText.hsm(), json::type_error);

  // A name without a default is kept and comes back from toJson(); merging does not filter names.
  const Config unknown(withMember("colour", "blue"));
  EXPECT_EQ(unknown.toJson()["colour"], "blue");

  // Merges add up: the second one starts from the result of the first, not from the defaults, so
  // 9600 is still there.
  Config merged;
  merged.fromJson(withMember("baudrate", 9600));
  merged.fromJson(withMember("device", "/dev/ttyS1"));
  EXPECT_EQ(merged.baudrate(), 9600u);
  EXPECT_EQ(merged.device(), "/dev/ttyS1");
}

TEST(ConfigTest, OnlyAnObjectCanBeMerged) {
  // The constructor and fromJson() must agree on what they refuse. Null is refused as well and
  // does not count as an empty section, whereas {} is accepted and changes nothing.
  for (const json& section : {json(nullptr), json::array({1, 2}), json("rfid"), json(5)}) {
    EXPECT_THROW(Config{section}, json::type_error) << section.dump();
    Config config;
    EXPECT_THROW(config.fromJson(section), json::type_error) << section.dump();
  }
  EXPECT_NO_THROW(Config{json::object()});
}

// What a getter does with a stored value: return it, reject its JSON type, or reject a number that
// the result type cannot hold exactly.
enum class Outcome { Value, TypeError, OutOfRange };

// One row of the getter table. The reader widens its result to long long so that signed, unsigned
// and boolean getters fit one signature; value counts only when the outcome is Value.
struct ReadCase {
  const char* section;
  std::function<long long(const Config&)> read;
  Outcome outcome;
  long long value;
};

TEST(ConfigTest, GettersTakeNumbersAndFlagsAndRefuseOtherTypes) {
  const auto baudrate = [](const Config& c) -> long long { return c.baudrate(); };
  const auto retries = [](const Config& c) -> long long { return c.initReTries(); };
  const auto hf = [](const Config& c) -> long long { return c.tagTypesHF(); };
  const auto enabled = [](const Config& c) -> long long { return c.samEnabled(); };
  // Text has no place in a numeric table, so its length stands for it: "/dev/ttyUSB0" gives 12.
  const auto device = [](const Config& c) -> long long { return static_cast<long long>(c.device().size()); };
  const auto period = [](const Config& c) -> long long { return c.samCheckPeriod(); };
  // The rows sit on the limits: 4294967295 is the largest 32-bit unsigned value and 4294967296 one
  // too many, just as 2147483648 is one too many for a 32-bit int. A float passes if it is whole,
  // so 9600.0 is read and 9600.9 is not. The conversion between flags and numbers goes one way:
  // true reads as 1, but 1 is no flag.
  const ReadCase cases[] = {
      {R"({"baudrate": 9600})", baudrate, Outcome::Value, 9600},
      {R"({"baudrate": 9600.0})", baudrate, Outcome::Value, 9600},
      {R"({"baudrate": 9.6e3})", baudrate, Outcome::Value, 9600},
      {R"({"baudrate": 9600.9})", baudrate, Outcome::OutOfRange, 0},  // never cut to 9600
      {R"({"baudrate": true})", baudrate, Outcome::Value, 1},
      {R"({"baudrate": "9600"})", baudrate, Outcome::TypeError, 0},
      {R"({"baudrate": [9600]})", baudrate, Outcome::TypeError, 0},
      {R"({"baudrate": null})", baudrate, Outcome::TypeError, 0},
      {R"({"baudrate": -1})", baudrate, Outcome::OutOfRange, 0},
      {R"({"baudrate": 1e30})", baudrate, Outcome::OutOfRange, 0},
      {R"({"baudrate": 4294967296})", baudrate, Outcome::OutOfRange, 0},
      {R"({"samCheckMsec": 4294967295})", period, Outcome::Value, 4294967295},
      {R"({"initReTries": -1})", retries, Outcome::Value, -1},
      {R"({"initReTries": -2.0})", retries, Outcome::Value, -2},
      {R"({"initReTries": -2.5})", retries, Outcome::OutOfRange, 0},
      {R"({"initReTries": 2147483648})", retries, Outcome::OutOfRange, 0},
      {R"({"tagTypes": {"highFreq": 3, "lowFreq": 0}})", hf, Outcome::Value, 3},
      {R"({"tagTypes": {"lowFreq": 0}})", hf, Outcome::Value, 1},
      {R"({"tagTypes": [1, 0]})", hf, Outcome::TypeError, 0},
      {R"({"samEnabled": false})", enabled, Outcome::Value, 0},
      {R"({"samEnabled": 1})", enabled, Outcome::TypeError, 0},
      {R"({"samEnabled": "true"})", enabled, Outcome::TypeError, 0},
      {R"({"device": "/dev/ttyUSB0"})", device, Outcome::Value, 12},
      {R"({"device": ["/dev/ttyUSB0"]})", device, Outcome::TypeError, 0},
      {R"({"device": 5})", device, Outcome::TypeError, 0},
  };
  for (const auto& c : cases) {
    // Building the config stands outside the expectations on purpose: a bad value must not throw
    // here, only in the getter that reads it.
    const Config config(json::parse(c.section));
    switch (c.outcome) {
      case Outcome::Value:
        EXPECT_EQ(c.read(config), c.value) << c.section;
        break;
      case Outcome::TypeError:
        EXPECT_THROW(c.read(config), json::type_error) << c.section;
        break;
      case Outcome::OutOfRange:
        EXPECT_THROW(c.read(config), json::out_of_range) << c.section;
        break;
    }
  }
}

TEST(ConfigTest, MembersLeftOutOfAnObjectKeepTheirValues) {
  TestSupport::LogCapture log;
  const Config hostOnly(withMember("hsm", {{"host", "keys.example"}, {"useTLS", true}}));
  const Config::HSM hsm = hostOnly.hsm();
  EXPECT_EQ(hsm.host, "keys.example");
  EXPECT_EQ(hsm.mode, "passive");
  // "verifyPeer" was not given; it is true because "useTLS" is.
  EXPECT_TRUE(hsm.verifyPeer);

  Config merged;
  // Each merge brings one half of "tagTypes". If the second replaced the object, highFreq would
  // fall back from 3.
  merged.fromJson(withMember("tagTypes", {{"highFreq", 3}}));
  merged.fromJson(withMember("tagTypes", {{"lowFreq", 2}}));
  EXPECT_EQ(merged.tagTypesHF(), 3u);
  EXPECT_EQ(merged.tagTypesLF(), 2u);
  // The DESFire table behaves the other way round: the second one replaces the first, so F01010 is
  // gone and "000003" is read as ID 3.
  merged.fromJson(withMember("cardTypes", {{"desfire", {{"F01010", "PinexDESv1"}}}}));
  merged.fromJson(withMember("cardTypes", {{"desfire", {{"000003", "OrvoDESv1"}}}}));
  EXPECT_EQ(merged.desfireCardTemplates(), (std::map<int, std::string>{{3, "OrvoDESv1"}}));
  EXPECT_NO_THROW(merged.check());
}

TEST(ConfigTest, UltralightTemplatesFromTextOrArray) {
  // A lone text is read as a list of one.
  EXPECT_EQ(Config(withMember("cardTypes", {{"ultralight", "OrvoLUC"}})).ultralightCardTemplates(),
            (std::vector<std::string>{"OrvoLUC"}));
  // An empty list is a valid choice of no templates and does not bring the defaults back.
  EXPECT_TRUE(Config(withMember("cardTypes", {{"ultralight", json::array()}})).ultralightCardTemplates().empty());
  // Anything else is no list of templates: refused rather than read as none.
  EXPECT_THROW(Config(withMember("cardTypes", {{"ultralight", 5}})).ultralightCardTemplates(), json::type_error);
  EXPECT_THROW(Config(withMember("cardTypes", {{"ultralight", {{"a", "OrvoLUC"}}}})).ultralightCardTemplates(),
               json::type_error);
  EXPECT_THROW(Config(withMember("cardTypes", {{"ultralight", nullptr}})).ultralightCardTemplates(), json::type_error);
  // One element of the wrong type spoils the list; the good name before it is not returned on its
  // own.
  EXPECT_THROW(Config(withMember("cardTypes", {{"ultralight", {"OrvoLUC", 7}}})).ultralightCardTemplates(),
               json::type_error);
}

TEST(ConfigTest, DesfireApplicationIdsAreHexadecimalMemberNames) {
  // Sends a table through the normal merge and getter, so the expectations below cover storing as
  // well as reading. Since the table is taken whole, no default application shows up in the
  // results.
  const auto templatesOf = [](const json& desfire) {
    return Config(withMember("cardTypes", {{"desfire", desfire}})).desfireCardTemplates();
  };
  EXPECT_EQ(templatesOf({{"a9c002", "OrvoDESv2"}}), (std::map<int, std::string>{{0xA9C002, "OrvoDESv2"}}));
  EXPECT_EQ(templatesOf({{"000003", "OrvoDESv1"}}), (std::map<int, std::string>{{3, "OrvoDESv1"}}));
  // A name that is not wholly hexadecimal is no application ID, never the ID its first digits spell.
  for (const char* name : {"ORVO", "a9c0x2", " a9c002", "a9c002 "})
    EXPECT_THROW(templatesOf({{name, "OrvoDESv2"}}), std::invalid_argument) << name;
  // "A9C002" sorts before "a9c002": the lower-case name comes later and wins.
  EXPECT_EQ(templatesOf({{"A9C002", "Upper"}, {"a9c002", "Lower"}}),
            (std::map<int, std::string>{{0xA9C002, "Lower"}}));
  // The name is a valid ID here, so the error comes from the value, which must be text.
  EXPECT_THROW(templatesOf({{"A9C002", 2}}), json::type_error);
  EXPECT_THROW(templatesOf(json::array({"OrvoDESv2"})), json::type_error);
  EXPECT_THROW(templatesOf("OrvoDESv2"), json::type_error);
}

TEST(ConfigTest, SettersWriteOneMemberAndReadBack) {
  // The two template setters print what they store. The capture keeps that out of the test output,
  // and it has to be closed again before another one may start.
  testing::internal::CaptureStdout();
  Config config;
  config.setDesfireCardTemplates({{0xF01010, "PinexDESv1"}, {0x3, "OrvoDESv1"}});
  config.setUltralightCardTemplates({"ZelLUC"});
  testing::internal::GetCapturedStdout();
  // Unlike a merge, this setter adds to the table: three defaults and two new entries make five.
  // IDs are written as six upper-case hex digits, so 0x3 becomes "000003". The ultralight setter,
  // checked further down, replaces its list.
  EXPECT_EQ(config.toJson()["cardTypes"]["desfire"], (json{{"000003", "OrvoDESv1"},
                                                           {"A9C002", "OrvoDESv2"},
                                                           {"A9C003", "OrvoDESv3"},
                                                           {"A9C004", "OrvoDESv4"},
                                                           {"F01010", "PinexDESv1"}}));
  EXPECT_EQ(config.desfireCardTemplates().at(0xF01010), "PinexDESv1");
  EXPECT_EQ(config.toJson()["cardTypes"]["ultralight"], (json{"ZelLUC"}));

  // Both tag type settings live in one JSON object, so writing one must leave the other at its
  // default of 1.
  config.setTagTypesLF(2);
  EXPECT_EQ(config.tagTypesLF(), 2u);
  EXPECT_EQ(config.tagTypesHF(), 1u);
  config.setBaudrate(9600);
  config.setDevice("/dev/ttyS0");
  // Zero here and the -1 for the retries further down are stored as ordinary values; neither
  // setter turns them into a default.
  config.setSamCheckPeriod(0);
  config.setSamEnabled(false);
  config.setSamKeyStorePath("/var/keys");
  config.setFirmwarePath("/var/fw");
  config.setInitReTries(-1);
  config.setTagTypesHF(7);
  EXPECT_EQ(config.baudrate(), 9600u);
  EXPECT_EQ(config.device(), "/dev/ttyS0");
  EXPECT_EQ(config.samCheckPeriod(), 0u);
  EXPECT_FALSE(config.samEnabled());
  EXPECT_EQ(config.samKeyStorePath(), "/var/keys");
  EXPECT_EQ(config.firmwarePath(), "/var/fw");
  EXPECT_EQ(config.initReTries(), -1);
  EXPECT_EQ(config.tagTypesHF(), 7u);

  // The struct is written as a whole, so the default topics do not remain beside the new one.
  config.setSamServer({"tcp://127.0.0.1:1883", "device", "s3cret", {"a/rfid"}});
  EXPECT_EQ(config.toJson()["samServer"], (json{{"broker", "tcp://127.0.0.1:1883"},
                                                {"username", "device"},
                                                {"password", "s3cret"},
                                                {"topics", {"a/rfid"}}}));
  EXPECT_EQ(config.samServer().password, "s3cret");
}

TEST(ConfigTest, PrintoutsMaskPasswordsAndKeys) {
  json section = defaultSection;
  section["samServer"]["password"] = "broker-secret";
  section["hsm"]["pass"] = "ftp-secret";
  section["hsm"]["apiKey"] = "A1B2C3";
  // Two places that a search of the top level would miss: an object inside an object, and an
  // object inside a list. "Password" with a capital also shows that case does not matter.
  section["extra"] = {{"nested", {{"Password", "deep-secret"}}}, {"list", {{{"masterKey", "00112233"}}}}};
  Config config(section);

  const std::string printable = config.toPrintable();
  for (const char* secret : {"broker-secret", "ftp-secret", "A1B2C3", "deep-secret", "00112233"}) {
    EXPECT_EQ(printable.find(secret), std::string::npos) << secret;
  }
  // Masking must leave valid JSON behind, so the printout is parsed again before single members
  // are looked at.
  const json shown = json::parse(printable);
  EXPECT_EQ(shown["samServer"]["password"], "********");
  EXPECT_EQ(shown["hsm"]["pass"], "********");
  EXPECT_EQ(shown["samKeyStorePath"], "./keystore") << "a path named after keys is no key";
  EXPECT_EQ(config.toJson()["hsm"]["pass"], "ftp-secret") << "the file form keeps the values";

  // The setters print by themselves, so their output needs the same check as toPrintable(). One
  // ultralight entry and two DESFire entries give the three lines expected below.
  testing::internal::CaptureStdout();
  config.setUltralightCardTemplates({"OrvoLUC"});
  config.setDesfireCardTemplates({{0x3, "OrvoDESv1"}, {0x4, "OrvoDESv1"}});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << "one line per stored entry";
  for (const char* secret : {"broker-secret", "ftp-secret", "A1B2C3", "deep-secret", "00112233"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
  // Finding the mask proves that the password member was printed at all; without this the search
  // for secrets would also pass on output that left it out.
  EXPECT_NE(out.find("\"password\":\"********\""), std::string::npos) << out;
}

TEST(ConfigTest, SecretNames) {
  // The two lists mark the border. "masterKey" and "API_KEY" end in key and count, while "keys"
  // and "samKeyStorePath" merely contain it and do not. "passive" shows that starting with pass is
  // not enough.
  for (const char* name : {"password", "pass", "PASS", "hsmPassword", "passwd", "passphrase", "key",
                           "masterKey", "API_KEY", "secret"}) {
    EXPECT_TRUE(RFID::isSecretName(name)) << name;
  }
  for (const char* name : {"samKeyStorePath", "keys", "user", "username", "mode", "passive", "topics", ""}) {
    EXPECT_FALSE(RFID::isSecretName(name)) << name;
  }
  // Empty and null values stay visible, so a printout still tells an unset password from a hidden
  // one.
  EXPECT_EQ(RFID::maskedSecrets(json{{"pass", ""}, {"key", nullptr}}), (json{{"pass", ""}, {"key", nullptr}}))
      << "a missing password is no secret";
}

// One row of the TLS table. The hsm text holds only the members that vary, without braces, because
// it is joined with the common ones into one object.
struct HsmCase {
  const char* hsm;
  bool verifyPeer;
  bool verifyHost;
  const char* warning;  // nullptr: none
};

TEST(ConfigTest, TlsDownloadsCheckTheHostUnlessToldNotToAndUnsafeOnesAreWarnedAbout) {
  const std::string common = R"("user": "ops", "pass": "ftp-secret", "path": "/ks", "mode": "passive",
                                 "template": "", "cert": "", "verbose": false)";
  // Without explicit members both checks follow "useTLS"; explicit ones win, even with TLS off. A
  // connection without TLS gets the same warning whatever the two flags say, and with an empty
  // host there is none.
  const HsmCase cases[] = {
      {R"("host": "keys.example", "useTLS": true)", true, true, nullptr},
      {R"("host": "keys.example", "useTLS": true, "verifyPeer": false)", false, true,
       "[Config] Key stores are fetched from keys.example with \"hsm\".\"verifyPeer\" off: the server's "
       "certificate is not checked"},
      {R"("host": "keys.example", "useTLS": true, "verifyHost": false)", true, false,
       "[Config] Key stores are fetched from keys.example with \"hsm\".\"verifyHost\" off: the server's host "
       "name is not checked"},
      {R"("host": "keys.example", "useTLS": true, "verifyPeer": false, "verifyHost": false)", false, false,
       "[Config] Key stores are fetched from keys.example with \"hsm\".\"verifyPeer\" and "
       "\"hsm\".\"verifyHost\" off: the server's certificate and host name are not checked"},
      {R"("host": "keys.example", "useTLS": false)", false, false,
       "[Config] Key stores are fetched from keys.example without TLS"},
      {R"("host": "keys.example", "useTLS": false, "verifyPeer": true, "verifyHost": true)", true, true,
       "[Config] Key stores are fetched from keys.example without TLS"},
      {R"("host": "", "useTLS": false)", false, false, nullptr},
  };
  for (const auto& c : cases) {
    // Each case has its own capture, opened before the config is built, so a warning from an
    // earlier row cannot satisfy a later one.
    TestSupport::LogCapture log;
    const Config config(json::parse(std::string(R"({"hsm": {)") + c.hsm + ", " + common + "}}"));
    const Config::HSM hsm = config.hsm();
    EXPECT_EQ(hsm.verifyPeer, c.verifyPeer) << c.hsm;
    EXPECT_EQ(hsm.verifyHost, c.verifyHost) << c.hsm;
    EXPECT_EQ(hsm.pass, "ftp-secret");
    // The log is read after both construction and hsm(), so a warning counts whichever of the two
    // wrote it.
    const std::string logged = log.text();
    if (c.warning) {
      EXPECT_NE(logged.find(c.warning), std::string::npos) << c.hsm << "\n" << logged;
    } else {
      EXPECT_EQ(logged.find("Key stores"), std::string::npos) << c.hsm << "\n" << logged;
    }
    EXPECT_EQ(logged.find("ftp-secret"), std::string::npos);
  }
}

TEST(ConfigTest, ParsedTextIsCheckedWhole) {
  const Config config = Config::parse(R"({"device": "/dev/ttyACM0", "initReTries": -1})");
  EXPECT_EQ(config.device(), "/dev/ttyACM0");
  EXPECT_EQ(config.initReTries(), -1);
  EXPECT_EQ(config.baudrate(), 115200u);

  // A text that must be refused and a piece its message must contain. An empty piece is found in
  // any message, so that row tests only the kind of exception.
  struct Bad {
    std::string text;
    const char* named;
  };
  // The first rows are no JSON object at all, and the 300 nested arrays try the depth. The later
  // ones are well-formed but hold a wrong value, which the message must name by its full path from
  // "rfid" down, as in rfid.tagTypes.lowFreq.
  const Bad bad[] = {
      {"", "configuration"},
      {"{\"device\": ", "configuration"},
      {"[]", "configuration"},
      {"null", "configuration"},
      {std::string(300, '[') + std::string(300, ']'), ""},
      {R"({"device": 5})", "Invalid setting rfid.device: type must be string, but is number"},
      {R"({"samServer": {"broker": 5}})", "Invalid setting rfid.samServer.broker: type must be string"},
      {R"({"samServer": []})", "Invalid setting rfid.samServer: type must be object, but is array"},
      {R"({"cardTypes": {"ultralight": 5}})", "Invalid setting rfid.cardTypes.ultralight: "},
      {R"({"hsm": {"host": 7}})", "Invalid setting rfid.hsm.host: "},
      {R"({"hsm": {"verifyPeer": "no"}})", "Invalid setting rfid.hsm.verifyPeer: type must be boolean"},
      {R"({"baudrate": -9600})", "Invalid setting rfid.baudrate: number out of range"},
      {R"({"tagTypes": {"highFreq": 1, "lowFreq": "0"}})", "Invalid setting rfid.tagTypes.lowFreq: "},
  };
  for (const auto& b : bad) {
    try {
      Config::parse(b.text);
      // Reached only if parse() returned, which means the bad text was accepted.
      ADD_FAILURE() << b.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(b.named), std::string::npos) << e.what();
      // "json.exception" is how the JSON library starts its own messages; finding it would mean
      // that one was passed on unchanged.
      EXPECT_EQ(std::string(e.what()).find("json.exception"), std::string::npos) << e.what();
    }
  }
  // Partial objects keep their defaults and pass.
  EXPECT_EQ(Config::parse(R"({"samServer": {"broker": "x"}, "cardTypes": {"desfire": {}}})").ultralightCardTemplates(),
            (std::vector<std::string>{"OrvoLUC", "OrvoLUCv2"}));
}

// The section holds passwords; the parser's message would quote the text around the fault.
TEST(ConfigTest, SyntaxErrorsNameThePlaceButNeverQuoteTheText) {
  const std::string secret = "Pw-7f3a9c";
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {R"({"hsm": {"pass": ")" + secret + R"(\q"}})", "syntax error at line 1, column 29"},
      {"{\n  \"samServer\": {\"password\": \"" + secret + "\n", "syntax error at line 2, column 39"},
      {R"({"hsm": {"pass": )" + secret + "}}", "syntax error at line 1, column 18"},
      {R"({"hsm": {"pass": ")" + secret + R"("}, "baudrate": 1e999})", "a number too large for JSON"},
  };
  for (const Case& c : cases) {
    try {
      Config::parse(c.text);
      ADD_FAILURE() << c.text;
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_EQ(what, "Bad \"rfid\" configuration: " + c.reason) << c.text;
      // Searching for the first five characters also catches a message that quotes only part of
      // the secret.
      EXPECT_EQ(what.find(secret.substr(0, 5)), std::string::npos) << what;
    }
  }
}

// Damaged sections (bytes changed, cut, repeated) are refused with std::invalid_argument or
// accepted whole; nothing else escapes and every accepted one reads and prints.
TEST(ConfigTest, DamagedTextGivesOneKindOfErrorOrAWholeSection) {
  const std::string good = defaultSection.dump();
  // Mostly characters that mean something in JSON, so that many edits hit the structure and not
  // just the text. The last two bytes are not valid UTF-8 on their own.
  const std::string alphabet = "{}[]\":,-.0123456789eE truefalsnul\\\x80\xff";
  // The fixed seed gives the same 3000 texts on each run, so a failure can be repeated.
  std::mt19937 random(20261214);
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = good;
    for (int edits = 1 + static_cast<int>(random() % 4); edits > 0; --edits) {
      const std::size_t at = random() % text.size();
      // Overwrites one byte, cuts out up to 8 or repeats up to 12. Near the end of the text,
      // erase() and substr() stop at the last byte by themselves.
      switch (random() % 3) {
        case 0:
          text[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          text.erase(at, 1 + random() % 8);
          break;
        default:
          text.insert(at, text.substr(at, 1 + random() % 12));
          break;
      }
      // The next edit takes a remainder by text.size(), which must not be zero.
      if (text.empty()) text = "{";
    }
    // The order of the handlers matters: std::invalid_argument is itself a std::exception, so the
    // expected refusal has to be caught first. An exception thrown while an accepted section is
    // printed ends up in the last handler too and counts as a failure.
    try {
      const Config config = Config::parse(text);
      EXPECT_FALSE(config.toPrintable().empty());
      ++accepted;
    } catch (const std::invalid_argument&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << " for " << text;
    }
  }
  // If no text were accepted, the printing check above would never have run.
  EXPECT_GT(accepted, 0);
}

}  // namespace Config_test
}  // namespace
