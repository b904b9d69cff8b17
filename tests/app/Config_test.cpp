// ctest-labels: config
#include "src/app/Config.h"
#include "src/app/KeySettings.h"

#include "Korvel/Cards/PXW/MasterKey.h"
#include "Korvel/Cards/QjTicket/Diversification.h"
#include "Korvel/Cards/TVLMv1/CardReader.h"
#include "Korvel/Cards/Veltro/AccessCardReader.h"
#include "Korvel/Cards/ZelLUC/KeyFile.h"
#include "Korvel/Readers/UltralightCCardReader.h"
#include "Korvel/SAM/KeyStore.h"
#include "NFC/Drivers/Monet/Settings.h"
#include "NFC/Drivers/RemoteReader/Firmware.h"
#include "NFC/Protocols/DESFire.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>

#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using nlohmann::json;

namespace {
namespace Config_test {

// The defaults written here by hand, not taken from the code under test.
const json defaultMqtt = {{"base", "orvo/rfid"}, {"enabled", true}, {"password", ""},
                          {"url", "tcp://localhost:1883"}, {"username", ""}};
const json defaultTcp = {{"enabled", false}, {"listen_port", 1415}, {"localonly", true}};

struct ConfigFile {
  TestSupport::TempDir dir;
  std::string path = (dir.path() / "tessan.conf").string();

  void write(const std::string& text) const { TestSupport::writeFile(path, text); }
  std::string text() const { return TestSupport::readFile(path); }
};

bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(AppConfig, MissingFileIsCreatedOwnerOnlyWithEverySectionAtItsDefaults) {
  ConfigFile file;
  TestSupport::LogCapture log;
  const IPC::Config config(file.path);
  const auto lines = log.lines();
  const auto loadError = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("[Config] ERROR: Could not load JSON file : ") != std::string::npos;
  });
  ASSERT_NE(loadError, lines.end());
  EXPECT_TRUE(contains({loadError + 1, lines.end()}, "[Config] Creating configuration file with default values."));

  struct stat info {};
  ASSERT_EQ(::stat(file.path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const json written = json::parse(file.text());
  EXPECT_EQ(written["mqtt"], defaultMqtt);
  EXPECT_EQ(written["tcp"], defaultTcp);
  EXPECT_EQ(written["rfid"]["device"], "/dev/rfid");
  EXPECT_EQ(written["keys"]["desfireFallbackKey"], "00000000000000000000000000000000");
  EXPECT_EQ(written["samManager"]["keyCacheFile"], "ks.dat");
  // Indented by four spaces, sections in byte order.
  EXPECT_EQ(file.text().rfind("{\n    \"keys\": {\n        \"desfireFallbackKey\"", 0), 0u) << file.text();
  EXPECT_EQ(config.mqtt.toJson(), defaultMqtt);
  EXPECT_EQ(config.tcp.listenPort(), 1415);
}

// The file the program writes leaves the key-store download's two checks out, so switching
// TLS on in it gives a download that checks the server's certificate and host name.
TEST(AppConfig, WrittenFileWithTlsSwitchedOnChecksTheKeyStoreHost) {
  ConfigFile file;
  { const IPC::Config written(file.path); }
  json document = json::parse(file.text());
  EXPECT_FALSE(document["rfid"]["hsm"].contains("verifyPeer"));
  EXPECT_FALSE(document["rfid"]["hsm"].contains("verifyHost"));
  document["rfid"]["hsm"]["host"] = "keys.example";
  document["rfid"]["hsm"]["useTLS"] = true;
  file.write(document.dump());
  TestSupport::LogCapture log;
  const IPC::Config config(file.path);
  const RFID::Config::HSM hsm = config.rfid.hsm();
  EXPECT_TRUE(hsm.verifyPeer);
  EXPECT_TRUE(hsm.verifyHost);
  EXPECT_EQ(log.text().find("Key stores are fetched"), std::string::npos) << log.text();
}

// The error a file that cannot be used whole ends start-up with.
std::string refusal(const std::string& path, const std::string& cause) {
  return "Cannot read the configuration file '" + path + "': " + cause;
}

// The text of what loading `path` raised; empty when it loaded.
std::string loadError(const std::string& path) {
  try {
    const IPC::Config config(path);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A file that cannot be read is reported with the system's reason and its path, not as a
// syntax error; only a file that is not there is written with the defaults and run on, any
// other ends start-up: the defaults in its place would serve another reader than it names.
TEST(AppConfig, UnreadableFileIsReportedWithItsCauseAndLeftAlone) {
  struct Case {
    const char* name;
    std::function<std::string(const std::filesystem::path& dir)> make;  // the path; empty: none here
    const char* failed;
    const char* cause;
    bool created;
  };
  const Case cases[] = {
      {"Missing", [](const std::filesystem::path& dir) { return (dir / "tessan.conf").string(); },
       "cannot open", "No such file or directory", true},
      {"Directory",
       [](const std::filesystem::path& dir) {
         std::filesystem::create_directory(dir / "tessan.conf");
         return (dir / "tessan.conf").string();
       },
       "cannot read", "Is a directory", false},
      {"NotPermitted",
       [](const std::filesystem::path& dir) -> std::string {
         const auto path = dir / "tessan.conf";
         TestSupport::writeFile(path, R"({"mqtt":{"base":"x"},"tcp":{},"rfid":{}})");
         ::chmod(path.c_str(), 0);
         if (::geteuid() != 0) return path.string();
         // Root reads any plain file; a write-only kernel setting refuses it too.
         const int probe = ::open("/proc/sys/vm/drop_caches", O_RDONLY);
         if (probe >= 0) ::close(probe);
         return probe < 0 && errno == EACCES ? "/proc/sys/vm/drop_caches" : "";
       },
       "cannot open", "Permission denied", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir;
    const std::string path = c.make(dir.path());
    if (path.empty()) {
      std::cerr << "[  NOTE    ] " << c.name << ": no unreadable file to try as this user\n";
      continue;
    }
    TestSupport::LogCapture log;
    const std::string error = loadError(path);
    const auto lines = log.lines();
    const std::string reason = std::string(c.failed) + " '" + path + "': " + c.cause;
    const auto logged = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("[Config] ERROR: Could not load JSON file : ") != std::string::npos;
    });
    ASSERT_NE(logged, lines.end()) << log.text();
    EXPECT_TRUE(logged->ends_with("ERROR: Could not load JSON file : " + reason)) << *logged;
    EXPECT_EQ(contains(lines, "Creating configuration file with default values."), c.created);
    EXPECT_EQ(error, c.created ? "" : refusal(path, c.cause));
    EXPECT_TRUE(std::filesystem::exists(path));
  }
}

// The file holds passwords: a syntax error names its place, never the text around it. Here
// the error falls inside the password (a line end in a string), the text a parser quotes.
TEST(AppConfig, ASyntaxErrorEndsStartUpNamingItsPlaceWithoutQuotingTheFile) {
  ConfigFile file;
  const std::string text = "{\"mqtt\":{\n  \"password\": \"brokerSecret77\n\"}}";
  file.write(text);
  TestSupport::LogCapture log;
  const std::string error = loadError(file.path);
  // The place is the last character read: the line end after the password, column 30.
  EXPECT_EQ(error, refusal(file.path, "syntax error at line 2, column 30"));
  EXPECT_TRUE(contains(log.lines(), "ERROR: Could not load JSON file : syntax error at line 2, column 30")) << log.text();
  EXPECT_EQ((log.text() + error).find("brokerSecret77"), std::string::npos) << log.text();
  EXPECT_EQ(file.text(), text);
}

// Each case: the file's text and what the sections come out as. A section or a member the
// file leaves out keeps its default; the rest of the file holds.
struct LoadCase {
  const char* name;
  const char* file;
  json mqtt;
  json tcp;
  const char* rfidDevice;
};

void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

class AppConfigLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(AppConfigLoad, TakesTheWholeFileOverTheDefaultsAndNeverRewritesIt) {
  const LoadCase& c = GetParam();
  ConfigFile file;
  file.write(c.file);
  TestSupport::LogCapture log;
  const IPC::Config config(file.path);
  EXPECT_EQ(config.mqtt.toJson(), c.mqtt);
  EXPECT_EQ(config.tcp.toJson(), c.tcp);
  EXPECT_EQ(config.rfid.device(), c.rfidDevice);
  EXPECT_FALSE(contains(log.lines(), "ERROR")) << log.text();
  EXPECT_FALSE(contains(log.lines(), "Creating configuration file"));
  EXPECT_EQ(file.text(), c.file);
}

const json fileMqtt = {{"base", "a/b"}, {"enabled", false}, {"password", ""}, {"url", "tcp://127.0.0.1:1"}, {"username", "u"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, AppConfigLoad,
    testing::Values(
        LoadCase{"WholeFile",
                 R"({"mqtt":{"base":"a/b","enabled":false,"url":"tcp://127.0.0.1:1","username":"u"},
                     "tcp":{"listen_port":2000},"rfid":{"device":"/dev/x"}})",
                 fileMqtt, {{"enabled", false}, {"listen_port", 2000}, {"localonly", true}}, "/dev/x"},
        LoadCase{"OnlyMqtt", R"({"mqtt":{"base":"a/b","enabled":false,"url":"tcp://127.0.0.1:1","username":"u"}})",
                 fileMqtt, defaultTcp, "/dev/rfid"},
        // The sections after a missing one hold too: the reader is the one the file names.
        LoadCase{"WithoutTcp",
                 R"({"mqtt":{"base":"a/b","enabled":false,"url":"tcp://127.0.0.1:1","username":"u"},
                     "rfid":{"device":"/dev/ttyACM0"}})",
                 fileMqtt, defaultTcp, "/dev/ttyACM0"},
        LoadCase{"OnlyRfid", R"({"rfid":{"device":"/dev/ttyACM0"}})", defaultMqtt, defaultTcp, "/dev/ttyACM0"},
        LoadCase{"OnlyKeys", R"({"keys":{"keyToolPassword":"change-me"}})", defaultMqtt, defaultTcp, "/dev/rfid"},
        LoadCase{"EmptyObject", "{}", defaultMqtt, defaultTcp, "/dev/rfid"},
        LoadCase{"ExtraMembersStay",
                 R"({"mqtt":{"extra":7},"tcp":{},"rfid":{},"other":{"x":1}})",
                 json{{"base", "orvo/rfid"}, {"enabled", true}, {"extra", 7}, {"password", ""},
                      {"url", "tcp://localhost:1883"}, {"username", ""}},
                 defaultTcp, "/dev/rfid"}),
    [](const testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

// A file that is there but cannot be used whole ends start-up naming why, logs the fault and
// is left as it is: no section of it is used.
struct RefusedCase {
  const char* name;
  std::string file;
  const char* cause;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class AppConfigRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(AppConfigRefused, EndsStartUpNamingWhyAndKeepsTheFile) {
  const RefusedCase& c = GetParam();
  ConfigFile file;
  file.write(c.file);
  TestSupport::LogCapture log;
  EXPECT_EQ(loadError(file.path), refusal(file.path, c.cause));
  EXPECT_TRUE(contains(log.lines(), std::string("[Config] ERROR: Could not load JSON file : ") + c.cause)) << log.text();
  EXPECT_FALSE(contains(log.lines(), "Creating configuration file"));
  EXPECT_EQ(file.text(), c.file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppConfigRefused,
    testing::Values(
        RefusedCase{"RfidIsAnArray",
                    R"({"mqtt":{"base":"a/b","enabled":false},"tcp":{"localonly":false},"rfid":[1,2]})",
                    "its \"rfid\" is not a JSON object"},
        RefusedCase{"TcpIsNull", R"({"mqtt":{"base":"a/b"},"tcp":null,"rfid":{"device":"/dev/x"}})",
                    "its \"tcp\" is not a JSON object"},
        RefusedCase{"KeysIsText", R"({"keys":"change-me"})", "its \"keys\" is not a JSON object"},
        RefusedCase{"SamManagerIsAnArray", R"({"samManager":[]})", "its \"samManager\" is not a JSON object"},
        RefusedCase{"NotAnObject", R"([{"mqtt":{}}])", "it is not a JSON object"},
        RefusedCase{"NotJson", "{\"mqtt\":", "syntax error at line 1, column 8"},
        RefusedCase{"TrailingText", R"({"mqtt":{}} x)", "syntax error at line 1, column 13"},
        // The JSON library's reader stops at a NUL byte; the file is read whole.
        RefusedCase{"NulAfterTheObject", std::string("{\"mqtt\":{}}\0{\"rfid\":5}", 22),
                    "syntax error at line 1, column 12"},
        RefusedCase{"EmptyFile", "", "it is empty"},
        RefusedCase{"OnlyBlanks", " \n\t\n", "it is empty"},
        RefusedCase{"DeeplyNested",
                    R"({"mqtt":{"base":"x"},"tcp":{},"rfid":{"deep":)" + std::string(100000, '[') +
                        std::string(100000, ']') + "}}",
                    "JSON nested deeper than 256 levels"},
        RefusedCase{"Huge",
                    R"({"mqtt":{"base":"x"},"tcp":{},"rfid":{"big":")" + std::string(IPC::Config::MaxFileBytes, 'a') +
                        R"("}})",
                    "larger than 1048576 bytes"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// Bad types end start-up at once, naming the setting, instead of failing later on a thread.
// `setting`: the setting's name, or the start of the whole message. Every message is in the
// service's words: the JSON library's internal tag means nothing to whoever wrote the file.
struct BadSetting {
  const char* name;
  const char* file;
  const char* setting;
};

void PrintTo(const BadSetting& c, std::ostream* out) { *out << c.name; }

class AppConfigBadSetting : public testing::TestWithParam<BadSetting> {};

TEST_P(AppConfigBadSetting, IsRefusedAtLoadNamingTheSetting) {
  ConfigFile file;
  file.write(GetParam().file);
  TestSupport::LogCapture log;
  try {
    IPC::Config config(file.path);
    FAIL() << "loaded";
  } catch (const std::invalid_argument& e) {
    const std::string what = e.what();
    const std::string setting = GetParam().setting;
    EXPECT_EQ(what.rfind(setting.starts_with("Invalid setting ") ? setting : "Invalid setting " + setting + ": ", 0), 0u)
        << what;
    EXPECT_EQ(what.find("json.exception"), std::string::npos) << what;
  }
  EXPECT_EQ(file.text(), GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppConfigBadSetting,
    testing::Values(BadSetting{"PortAsText", R"({"mqtt":{},"tcp":{"listen_port":"1415"},"rfid":{}})", "tcp.listen_port"},
                    BadSetting{"PortOutOfRange", R"({"mqtt":{},"tcp":{"listen_port":70000},"rfid":{}})", "tcp.listen_port"},
                    // A number with a fraction is never cut to the whole number below it.
                    BadSetting{"PortWithAFraction", R"({"mqtt":{},"tcp":{"listen_port":1415.5},"rfid":{}})",
                               "Invalid setting tcp.listen_port: number not whole for \"listen_port\": 1415.5"},
                    BadSetting{"RfidBaudrateWithAFraction", R"({"mqtt":{},"tcp":{},"rfid":{"baudrate":9600.9}})",
                               "Invalid setting rfid.baudrate: number not whole for \"baudrate\": 9600.9"},
                    BadSetting{"MonetPortWithAFraction", R"({"mqtt":{},"tcp":{},"rfid":{"monet":{"nProtocolPort":33332.5}}})",
                               "Invalid setting rfid.monet.nProtocolPort: must be a port number from 1 to 65535"},
                    BadSetting{"QjPrefixWithAFraction", R"({"mqtt":{},"tcp":{},"rfid":{"qjTicketDiversificationPrefix":1.5}})",
                               "rfid.qjTicketDiversificationPrefix"},
                    BadSetting{"DownloadTimeoutWithAFraction",
                               R"({"mqtt":{},"tcp":{},"rfid":{},"samManager":{"downloadTimeoutSeconds":2.5}})",
                               "samManager.downloadTimeoutSeconds"},
                    BadSetting{"UrlNotText", R"({"mqtt":{"url":5},"tcp":{},"rfid":{}})", "mqtt.url"},
                    BadSetting{"EnabledAsText", R"({"mqtt":{"enabled":"yes"},"tcp":{},"rfid":{}})", "mqtt.enabled"},
                    BadSetting{"RfidBaudrateText", R"({"mqtt":{},"tcp":{},"rfid":{"baudrate":"fast"}})",
                               "Invalid setting rfid.baudrate: type must be number, but is string"},
                    BadSetting{"MqttBaseNotText", R"({"mqtt":{"base":5},"tcp":{},"rfid":{}})",
                               "Invalid setting mqtt.base: type must be string, but is number"},
                    BadSetting{"MqttEnabledNull", R"({"mqtt":{"enabled":null},"tcp":{},"rfid":{}})",
                               "Invalid setting mqtt.enabled: type must be boolean, but is null"},
                    BadSetting{"TcpLocalonlyText", R"({"mqtt":{},"tcp":{"localonly":"no"},"rfid":{}})",
                               "Invalid setting tcp.localonly: type must be boolean, but is string"},
                    // Members inside an object of settings are named whole, as is an object
                    // of a wrong type.
                    BadSetting{"UltralightANumber", R"({"mqtt":{},"tcp":{},"rfid":{"cardTypes":{"ultralight":5}}})",
                               "Invalid setting rfid.cardTypes.ultralight: type must be string or array, but is number"},
                    BadSetting{"UltralightAnObject", R"({"mqtt":{},"tcp":{},"rfid":{"cardTypes":{"ultralight":{"a":"OrvoLUC"}}}})",
                               "Invalid setting rfid.cardTypes.ultralight: type must be string or array, but is object"},
                    BadSetting{"UltralightNameNotText", R"({"mqtt":{},"tcp":{},"rfid":{"cardTypes":{"ultralight":["OrvoLUC",7]}}})",
                               "Invalid setting rfid.cardTypes.ultralight: type must be string, but is number"},
                    BadSetting{"DesfireTemplateNotText", R"({"mqtt":{},"tcp":{},"rfid":{"cardTypes":{"desfire":{"A9C002":2}}}})",
                               "Invalid setting rfid.cardTypes.desfire: type must be string, but is number"},
                    BadSetting{"DesfireAList", R"({"mqtt":{},"tcp":{},"rfid":{"cardTypes":{"desfire":["OrvoDESv2"]}}})",
                               "Invalid setting rfid.cardTypes.desfire: type must be object, but is array"},
                    BadSetting{"CardTypesAList", R"({"mqtt":{},"tcp":{},"rfid":{"cardTypes":["OrvoLUC"]}})",
                               "Invalid setting rfid.cardTypes: type must be object, but is array"},
                    BadSetting{"TagTypesAList", R"({"mqtt":{},"tcp":{},"rfid":{"tagTypes":[1,0]}})",
                               "Invalid setting rfid.tagTypes: type must be object, but is array"},
                    BadSetting{"LowFreqText", R"({"mqtt":{},"tcp":{},"rfid":{"tagTypes":{"lowFreq":"0"}}})",
                               "Invalid setting rfid.tagTypes.lowFreq: type must be number, but is string"},
                    BadSetting{"SamServerNull", R"({"mqtt":{},"tcp":{},"rfid":{"samServer":null}})",
                               "Invalid setting rfid.samServer: type must be object, but is null"},
                    BadSetting{"SamServerTopicsText", R"({"mqtt":{},"tcp":{},"rfid":{"samServer":{"topics":"orvo/rfid"}}})",
                               "Invalid setting rfid.samServer.topics: type must be array, but is string"},
                    BadSetting{"HsmHostNumber", R"({"mqtt":{},"tcp":{},"rfid":{"hsm":{"host":7}}})",
                               "Invalid setting rfid.hsm.host: type must be string, but is number"},
                    BadSetting{"HsmUseTlsText", R"({"mqtt":{},"tcp":{},"rfid":{"hsm":{"host":"keys.example","useTLS":"yes"}}})",
                               "Invalid setting rfid.hsm.useTLS: type must be boolean, but is string"},
                    BadSetting{"HsmVerifyHostNumber", R"({"mqtt":{},"tcp":{},"rfid":{"hsm":{"verifyHost":1}}})",
                               "Invalid setting rfid.hsm.verifyHost: type must be boolean, but is number"},
                    BadSetting{"KeyNotHex", R"({"mqtt":{},"tcp":{},"rfid":{},"keys":{"desfireFallbackKey":"zz"}})",
                               "Invalid setting keys.desfireFallbackKey: not hexadecimal text; it takes 16 bytes (32 "
                               "hexadecimal digits)"},
                    // One digit short is told the length it takes, not called other than hexadecimal.
                    BadSetting{"SecretOneDigitShort",
                               R"({"mqtt":{},"tcp":{},"rfid":{},"keys":{"keyStoreSecret":"000102030405060708090A0B0C0D0E0F101112131415161"}})",
                               "Invalid setting keys.keyStoreSecret: 47 hexadecimal digits are not whole bytes; it takes "
                               "24 bytes (48 hexadecimal digits), or an empty text"},
                    BadSetting{"SecretNotText", R"({"mqtt":{},"tcp":{},"rfid":{},"keys":{"keyStoreSecret":123}})",
                               "Invalid setting keys.keyStoreSecret: type must be string, but is number"},
                    BadSetting{"KeyTooShort", R"({"mqtt":{},"tcp":{},"rfid":{},"keys":{"ultralightCDefaultKey":"0011"}})",
                               "Invalid setting keys.ultralightCDefaultKey: a key of 2 bytes is not allowed; it takes 16 "
                               "bytes (32 hexadecimal digits)"},
                    BadSetting{"SecretOfAWrongLength", R"({"mqtt":{},"tcp":{},"rfid":{},"keys":{"keyStoreSecret":"00112233445566778899AABBCCDDEEFF"}})",
                               "Invalid setting keys.keyStoreSecret: a key of 16 bytes is not allowed; it takes 24 bytes "
                               "(48 hexadecimal digits), or an empty text"},
                    BadSetting{"SamCommandsNotText",
                               R"({"mqtt":{},"tcp":{},"rfid":{},"samManager":{"allowedSamCommands":[1]}})",
                               "Invalid setting samManager.allowedSamCommands: type must be string, but is number"},
                    BadSetting{"SamManagerFileNotText", R"({"mqtt":{},"tcp":{},"rfid":{},"samManager":{"keyCacheFile":false}})",
                               "Invalid setting samManager.keyCacheFile: type must be string, but is boolean"},
                    BadSetting{"PxwMasterKeyTooLong",
                               R"({"mqtt":{},"tcp":{},"rfid":{},"keys":{"pxwMasterKey":"000102030405060708090A0B0C0D0E0F1011121314151617"}})",
                               "keys.pxwMasterKey"},
                    BadSetting{"ClearCardKeyNotHex",
                               R"({"mqtt":{},"tcp":{},"rfid":{},"keys":{"tvlmApplicationKey":"0011223344556677889900112233445Z"}})",
                               "keys.tvlmApplicationKey"},
                    BadSetting{"ClearCardKeyNotText", R"({"mqtt":{},"tcp":{},"rfid":{},"keys":{"veltroAccApplicationKey":7}})",
                               "keys.veltroAccApplicationKey"},
                    BadSetting{"SamFactoryKeyOfAWrongLength",
                               R"({"mqtt":{},"tcp":{},"rfid":{},"samManager":{"factoryKey":"00112233445566778899"}})",
                               "samManager.factoryKey"},
                    BadSetting{"QjPrefixAboveAByte", R"({"mqtt":{},"tcp":{},"rfid":{"qjTicketDiversificationPrefix":256}})",
                               "rfid.qjTicketDiversificationPrefix"},
                    BadSetting{"QjPrefixAsText", R"({"mqtt":{},"tcp":{},"rfid":{"qjTicketDiversificationPrefix":"01"}})",
                               "rfid.qjTicketDiversificationPrefix"},
                    BadSetting{"ZelKeyDirectoryEmpty", R"({"mqtt":{},"tcp":{},"rfid":{"zelLucKeyDirectories":["/etc/k",""]}})",
                               "rfid.zelLucKeyDirectories"},
                    BadSetting{"ZelKeyDirectoriesAsText", R"({"mqtt":{},"tcp":{},"rfid":{"zelLucKeyDirectories":"/etc/k"}})",
                               "rfid.zelLucKeyDirectories"},
                    BadSetting{"MonetNotAnObject", R"({"mqtt":{},"tcp":{},"rfid":{"monet":[]}})",
                               "Invalid setting rfid.monet: type must be object, but is array"},
                    BadSetting{"MonetPortText", R"({"mqtt":{},"tcp":{},"rfid":{"monet":{"nProtocolPort":"33332"}}})",
                               "Invalid setting rfid.monet.nProtocolPort: must be a port number from 1 to 65535"},
                    BadSetting{"MonetAddressNumber", R"({"mqtt":{},"tcp":{},"rfid":{"monet":{"terminalAddress":3232299522}}})",
                               "Invalid setting rfid.monet.terminalAddress: type must be string, but is number"},
                    BadSetting{"MonetAddressNotDotted", R"({"mqtt":{},"tcp":{},"rfid":{"monet":{"terminalAddress":"192.168.250.002"}}})",
                               "rfid.monet.terminalAddress"},
                    BadSetting{"MonetAddressAName", R"({"mqtt":{},"tcp":{},"rfid":{"monet":{"listenAddress":"terminal"}}})",
                               "rfid.monet.listenAddress"},
                    BadSetting{"MonetPortZero", R"({"mqtt":{},"tcp":{},"rfid":{"monet":{"bProtocolPort":0}}})",
                               "rfid.monet.bProtocolPort"},
                    BadSetting{"MonetPortTooHigh", R"({"mqtt":{},"tcp":{},"rfid":{"monet":{"sideChannelPort":65536}}})",
                               "rfid.monet.sideChannelPort"},
                    BadSetting{"MonetRestartCommandEmpty", R"({"mqtt":{},"tcp":{},"rfid":{"monet":{"restartCommand":[]}}})",
                               "rfid.monet.restartCommand"},
                    BadSetting{"MonetProgramEmpty", R"({"mqtt":{},"tcp":{},"rfid":{"monet":{"pppdProgram":""}}})",
                               "rfid.monet.pppdProgram"},
                    BadSetting{"MonetPrefixNotHex", R"({"mqtt":{},"tcp":{},"rfid":{"monet":{"aidListPrefix":"0102zz"}}})",
                               "rfid.monet.aidListPrefix"},
                    BadSetting{"MonetPrefixOddDigits", R"({"mqtt":{},"tcp":{},"rfid":{"monet":{"aidListPrefix":"0102030"}}})",
                               "Invalid setting rfid.monet.aidListPrefix: 7 hexadecimal digits are not whole bytes; it "
                               "takes 1 to 16 bytes (2 to 32 hexadecimal digits)"},
                    BadSetting{"MonetPrefixEmpty", R"({"mqtt":{},"tcp":{},"rfid":{"monet":{"aidListPrefix":""}}})",
                               "rfid.monet.aidListPrefix"},
                    BadSetting{"MonetNoDefaultAids", R"({"mqtt":{},"tcp":{},"rfid":{"monet":{"defaultAids":[]}}})",
                               "rfid.monet.defaultAids"},
                    BadSetting{"SamStatusFileEmpty", R"({"mqtt":{},"tcp":{},"rfid":{},"samManager":{"samStatusFile":""}})",
                               "samManager.samStatusFile"},
                    BadSetting{"PortANumberBeyondEveryInteger", R"({"mqtt":{},"tcp":{"listen_port":1e300},"rfid":{}})",
                               "tcp.listen_port"},
                    BadSetting{"RfidBaudrateBeyondEveryInteger", R"({"mqtt":{},"tcp":{},"rfid":{"baudrate":1e300}})",
                               "Invalid setting rfid.baudrate: number out of range"},
                    BadSetting{"MonetAidTooLong", R"({"mqtt":{},"tcp":{},"rfid":{"monet":{"defaultAids":["A9C002","00112233445566778899AABBCCDDEEFF00"]}}})",
                               "rfid.monet.defaultAids"}),
    [](const testing::TestParamInfo<BadSetting>& info) { return info.param.name; });

// A user's partial settings: inside an object of settings ("tagTypes", "cardTypes",
// "samServer", "hsm", "monet") a member left out keeps its default, as a section left out
// does. The DESFire table and lists are values of their own, taken whole.
struct PartialCase {
  const char* name;
  const char* file;
  std::function<void(const IPC::Config&)> expect;
};

void PrintTo(const PartialCase& c, std::ostream* out) { *out << c.name; }

class AppConfigPartial : public testing::TestWithParam<PartialCase> {};

TEST_P(AppConfigPartial, KeepsTheDefaultsOfMembersLeftOut) {
  ConfigFile file;
  file.write(GetParam().file);
  TestSupport::LogCapture log;
  std::optional<IPC::Config> config;
  ASSERT_NO_THROW(config.emplace(file.path)) << log.text();
  GetParam().expect(*config);
  EXPECT_EQ(file.text(), GetParam().file);
}

using Templates = std::vector<std::string>;
using Applications = std::map<int, std::string>;

INSTANTIATE_TEST_SUITE_P(
    Cases, AppConfigPartial,
    testing::Values(
        PartialCase{"CardTypesWithOnlyDesfire", R"({"mqtt":{},"tcp":{},"rfid":{"cardTypes":{"desfire":{"F01010":"PinexDESv1"}}}})",
                    [](const IPC::Config& config) {
                      EXPECT_EQ(config.rfid.ultralightCardTemplates(), (Templates{"OrvoLUC", "OrvoLUCv2"}));
                      EXPECT_EQ(config.rfid.desfireCardTemplates(), (Applications{{0xF01010, "PinexDESv1"}}));
                    }},
        PartialCase{"CardTypesWithOnlyUltralight", R"({"mqtt":{},"tcp":{},"rfid":{"cardTypes":{"ultralight":"ZelLUC"}}})",
                    [](const IPC::Config& config) {
                      EXPECT_EQ(config.rfid.ultralightCardTemplates(), (Templates{"ZelLUC"}));
                      EXPECT_EQ(config.rfid.desfireCardTemplates(),
                                (Applications{{0xA9C002, "OrvoDESv2"}, {0xA9C003, "OrvoDESv3"}, {0xA9C004, "OrvoDESv4"}}));
                    }},
        PartialCase{"HsmWithHostAndTls", R"({"mqtt":{},"tcp":{},"rfid":{"hsm":{"host":"keys.example","useTLS":true,"pass":"ftp-pw"}}})",
                    [](const IPC::Config& config) {
                      const RFID::Config::HSM hsm = config.rfid.hsm();
                      EXPECT_EQ(hsm.host, "keys.example");
                      EXPECT_EQ(hsm.pass, "ftp-pw");
                      EXPECT_EQ(hsm.user, "");
                      EXPECT_EQ(hsm.mode, "passive");
                      EXPECT_FALSE(hsm.verbose);
                      EXPECT_TRUE(hsm.verifyPeer);
                      EXPECT_TRUE(hsm.verifyHost);
                    }},
        PartialCase{"SamServerWithOnlyABroker", R"({"mqtt":{},"tcp":{},"rfid":{"samServer":{"broker":"tcp://10.0.0.5:1883"}}})",
                    [](const IPC::Config& config) {
                      const RFID::Config::SAMServer server = config.rfid.samServer();
                      EXPECT_EQ(server.broker, "tcp://10.0.0.5:1883");
                      EXPECT_EQ(server.username, "");
                      EXPECT_EQ(server.topics, (Templates{"orvo/rfid", "orvo/+/rfid", "orvo/+/+/rfid"}));
                    }},
        PartialCase{"SamServerTopicsTakenWhole", R"({"mqtt":{},"tcp":{},"rfid":{"samServer":{"topics":["depot/rfid"]}}})",
                    [](const IPC::Config& config) { EXPECT_EQ(config.rfid.samServer().topics, (Templates{"depot/rfid"})); }},
        PartialCase{"TagTypesWithOnlyLowFreq", R"({"mqtt":{},"tcp":{},"rfid":{"tagTypes":{"lowFreq":2}}})",
                    [](const IPC::Config& config) {
                      EXPECT_EQ(config.rfid.tagTypesHF(), 1u);
                      EXPECT_EQ(config.rfid.tagTypesLF(), 2u);
                    }},
        PartialCase{"MonetWithOnePort", R"({"mqtt":{},"tcp":{},"rfid":{"monet":{"sideChannelPort":40000}}})",
                    [](const IPC::Config& config) {
                      const Monet::Settings monet = config.processWide.monet("");
                      EXPECT_EQ(monet.sideChannelPort, 40000);
                      EXPECT_EQ(monet.bProtocolPort, 33333);
                      EXPECT_EQ(monet.terminalAddress, "192.168.250.2");
                    }},
        // What the table prints is what the service runs on.
        PartialCase{"TablePrintsTheMergedValues", R"({"mqtt":{},"tcp":{},"rfid":{"hsm":{"host":"keys.example"}}})",
                    [](const IPC::Config& config) {
                      EXPECT_EQ(config.document()["rfid"]["hsm"]["mode"], "passive");
                      EXPECT_EQ(config.document()["rfid"]["hsm"]["host"], "keys.example");
                      EXPECT_EQ(config.document()["rfid"]["cardTypes"]["ultralight"], json({"OrvoLUC", "OrvoLUCv2"}));
                    }}),
    [](const testing::TestParamInfo<PartialCase>& info) { return info.param.name; });

// A secret of a wrong type, length or form is refused naming the setting, never quoting the
// value: not in the error, not in the log.
TEST(AppConfig, BadSecretsAreRefusedWithoutQuotingThem) {
  struct Case {
    const char* file;
    const char* setting;
    const char* secret;
  };
  const Case cases[] = {
      {R"({"mqtt":{},"tcp":{},"rfid":{},"keys":{"keyStoreSecret":"5EC2E75EC2E75EC2E75EC2E75EC2E75EC2E75EC2E75EC2E"}})", "keys.keyStoreSecret",
       "5EC2E75EC2E7"},
      {R"({"mqtt":{},"tcp":{},"rfid":{},"keys":{"keyStoreSecret":"5EC2E75EC2E75EC2E75EC2E75EC2E75EC2E75EC2E75EC2E7zz"}})", "keys.keyStoreSecret",
       "5EC2E75EC2E7"},
      {R"({"mqtt":{},"tcp":{},"rfid":{},"keys":{"desfireFallbackKey":"5EC2E75EC2E75EC2E75EC2E75EC2E7"}})", "keys.desfireFallbackKey", "5EC2E75EC2E7"},
      {R"({"mqtt":{},"tcp":{},"rfid":{},"keys":{"keyToolPassword":5293817465}})", "keys.keyToolPassword", "5293817465"},
      {R"({"mqtt":{},"tcp":{},"rfid":{},"samManager":{"factoryKey":"5EC2E75EC2E75EC2E75EC2E7"}})", "samManager.factoryKey", "5EC2E75EC2E7"},
      {R"({"mqtt":{"password":["broker-pw-77"]},"tcp":{},"rfid":{}})", "mqtt.password", "broker-pw-77"},
      {R"({"mqtt":{},"tcp":{},"rfid":{"hsm":{"pass":{"pw":"ftp-pw-77"}}}})", "rfid.hsm.pass", "ftp-pw-77"},
      {R"({"mqtt":{},"tcp":{},"rfid":{"samServer":{"password":5293817465}}})", "rfid.samServer.password", "5293817465"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ConfigFile file;
    file.write(c.file);
    TestSupport::LogCapture log;
    const std::string error = loadError(file.path);
    EXPECT_EQ(error.rfind("Invalid setting " + std::string(c.setting) + ": ", 0), 0u) << error;
    EXPECT_EQ((error + log.text()).find(c.secret), std::string::npos) << error << "\n" << log.text();
  }
}

TEST(AppConfig, TableShowsEveryLeafSortedWithSecretsMasked) {
  ConfigFile file;
  file.write(R"({"mqtt":{"password":"broker-pw-1","extra":{"deep":[1,"x"]}},"tcp":{},
                 "rfid":{"samServer":{"broker":"","username":"u","password":"hsm-pw-2","topics":[]}},"keys":{"keyToolPassword":"op-pw-3",
                 "keyStoreSecret":"000102030405060708090A0B0C0D0E0F1011121314151617"}})");
  TestSupport::LogCapture log;
  const IPC::Config config(file.path);
  const std::string text = log.text();
  for (const char* secret : {"broker-pw-1", "hsm-pw-2", "op-pw-3", "000102030405", "0A0B0C0D"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  const auto lines = log.lines();
  EXPECT_TRUE(contains(lines, "| mqtt.password "));
  EXPECT_TRUE(contains(lines, "| mqtt.extra.deep[1] "));
  EXPECT_TRUE(contains(lines, "\"********\""));
  EXPECT_TRUE(contains(lines, "| SETTING "));
  // Empty values are no secret and stay as they are.
  const auto user = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("| mqtt.username ") != std::string::npos; });
  ASSERT_NE(user, lines.end());
  EXPECT_NE(user->find(": \"\" "), std::string::npos) << *user;
  // Rows in byte order: every row line between the borders sorted.
  std::vector<std::string> rows;
  for (const auto& line : lines) {
    const auto at = line.find("| ");
    if (at != std::string::npos && line.find(" : ") != std::string::npos) rows.push_back(line.substr(at));
  }
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
  EXPECT_GT(rows.size(), 40u);
}

// A file nested deep enough to exhaust the stack of what walks it (the masked settings table)
// or larger than any configuration is refused unread by the key tool too, naming the file
// (the program's refusal is a row of AppConfigRefused).
TEST(AppConfig, DeeplyNestedOrHugeFilesAreRefusedUnreadByTheKeyTool) {
  for (const std::string& text :
       {R"({"mqtt":{"base":"x"},"tcp":{},"rfid":{"deep":)" + std::string(100000, '[') + std::string(100000, ']') + "}}",
        R"({"mqtt":{"base":"x"},"tcp":{},"rfid":{"big":")" + std::string(IPC::Config::MaxFileBytes, 'a') + R"("}})"}) {
    ConfigFile file;
    file.write(text);
    try {
      IPC::KeySettings::forKeyTool(file.path, true);
      ADD_FAILURE() << "read";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Cannot read the configuration file '" + file.path + "': ", 0), 0u)
          << e.what();
    }
    EXPECT_EQ(file.text().size(), text.size());
  }
}

TEST(AppConfig, KeyValueTableNamesLeavesAndSkipsEmptyContainers) {
  std::map<std::string, std::string> table;
  IPC::Config::getKeyValueTable(table, "", json::parse(R"({"a":{"b":[1,{"c":null}],"e":{},"f":[]},"g":"t"})"));
  EXPECT_EQ(table, (std::map<std::string, std::string>{{"a.b[0]", "1"}, {"a.b[1].c", "null"}, {"g", "\"t\""}}));
}

TEST(AppConfig, KeySettingsReachTheKeyToolAndTheirDefaultsAreTheBuiltInOnes) {
  const IPC::KeySettings defaults;
  EXPECT_EQ(defaults.desfireFallbackKey(), std::vector<uint8_t>(16, 0));
  EXPECT_TRUE(defaults.keyStoreSecret().empty());
  EXPECT_TRUE(defaults.keyToolSettings().operatorPassword.empty());
  const IPC::KeySettings set(json{{"keyToolPassword", "pw"}, {"keyStoreSecret", std::string(48, 'A')}});
  EXPECT_EQ(set.keyToolSettings().operatorPassword, "pw");
  EXPECT_EQ(set.keyToolSettings().keyStoreKey, std::vector<uint8_t>(24, 0xAA));
}

// The SAM status file and the MAC data folder lie beside the configuration file unless
// given as absolute paths: a run's state stays in the run's folder.
TEST(AppConfig, SamStateFilesLieBesideTheConfigurationFile) {
  const IPC::SAMManagerSettings defaults;
  EXPECT_EQ(defaults.samStatusFile("/srv/run/tessan.conf"), "/srv/run/SAMstatuses");
  EXPECT_EQ(defaults.options("/srv/run/tessan.conf").macDataDirectory, "/srv/run/./macdata");
  EXPECT_EQ(defaults.samStatusFile("tessan.conf"), "SAMstatuses");
  const IPC::SAMManagerSettings set(json{{"samStatusFile", "/var/lib/tessan/flags"}, {"macDataDirectory", "mac"}});
  EXPECT_EQ(set.samStatusFile("/srv/run/tessan.conf"), "/var/lib/tessan/flags");
  EXPECT_EQ(set.options("/srv/run/tessan.conf").macDataDirectory, "/srv/run/mac");
}

// A whole number is the same number in every JSON form a tool writes it in: 1415, 1415.0 and
// 1.415e3 are one port.
TEST(AppConfig, WholeNumbersAreReadInEveryJsonForm) {
  ConfigFile file;
  file.write(R"({"mqtt":{"enabled":false},"tcp":{"listen_port":1.415e3},
                 "rfid":{"baudrate":9.6e3,"initReTries":-2.0,"qjTicketDiversificationPrefix":1e1,
                         "monet":{"nProtocolPort":33332.0,"sideChannelPort":3.333e4}},
                 "samManager":{"downloadTimeoutSeconds":30.0}})");
  TestSupport::LogCapture log;
  const IPC::Config config(file.path);
  EXPECT_EQ(config.tcp.listenPort(), 1415);
  EXPECT_EQ(config.rfid.baudrate(), 9600u);
  EXPECT_EQ(config.rfid.initReTries(), -2);
  EXPECT_EQ(config.processWide.qjTicketDiversificationPrefix(), 10);
  const auto monet = config.processWide.monet(file.path);
  EXPECT_EQ(monet.nProtocolPort, 33332);
  EXPECT_EQ(monet.sideChannelPort, 33330);
  EXPECT_EQ(config.samManager.options().downloadTimeoutSeconds, 30);
}

TEST(AppConfig, SamManagerSettingsBecomeItsOptions) {
  const IPC::SAMManagerSettings settings(
      json{{"keyCacheFile", "cache.dat"}, {"downloadTimeoutSeconds", 5}, {"allowedSamCommands", {"info", "unlock"}}});
  const auto options = settings.options();
  EXPECT_EQ(options.keyCacheFile, "cache.dat");
  EXPECT_EQ(options.downloadTimeoutSeconds, 5);
  ASSERT_TRUE(options.allowedSamCommands.has_value());
  EXPECT_EQ(*options.allowedSamCommands, (std::set<std::string>{"info", "unlock"}));
  EXPECT_FALSE(IPC::SAMManagerSettings().options().allowedSamCommands.has_value());
}

}  // namespace Config_test
}  // namespace

namespace {
namespace Config_test {

// What the settings replace were process-wide built-in values; apply() hands them over.
TEST(AppConfig, KeySettingsReachTheirUsers) {
  const std::string fallback = "0F0E0D0C0B0A09080706050403020100";
  const std::string ultralight = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";
  const IPC::KeySettings keys(json{{"desfireFallbackKey", fallback},
                                   {"ultralightCDefaultKey", ultralight},
                                   {"keyStoreSecret", "000102030405060708090A0B0C0D0E0F1011121314151617"}});
  ASSERT_TRUE(RFID::KeyStore::usesBuiltInSecret());
  keys.apply();
  EXPECT_EQ(TestSupport::toHex(NFC::DESFire::fallbackKey()), fallback);
  EXPECT_EQ(TestSupport::toHex(RFID::UltralightCCardReader::defaultKey()), ultralight);
  EXPECT_FALSE(RFID::KeyStore::usesBuiltInSecret());
}

}  // namespace Config_test
}  // namespace

namespace {
namespace Config_test {

// Every setting of the card layouts and drivers is in the file the program writes, at the
// value the code had built in (written here by hand).
TEST(AppConfig, CardAndDriverSettingsAreWrittenAtTheirBuiltInValues) {
  ConfigFile file;
  TestSupport::LogCapture log;
  const IPC::Config config(file.path);
  const json written = json::parse(file.text());
  const std::string noKey(32, '0');
  for (const char* key : {"pxwMasterKey", "veltroAccApplicationKey", "tvlmCardMasterKey", "tvlmApplicationKey"})
    EXPECT_EQ(written["keys"][key], noKey) << key;
  EXPECT_EQ(written["samManager"]["factoryKey"], noKey);
  EXPECT_EQ(written["rfid"]["qjTicketDiversificationPrefix"], 0);
  EXPECT_EQ(written["rfid"]["zelLucKeyDirectories"],
            json({"/opt/orvo/keys", "/usr/share/orvo/keys", "/var/lib/orvo/keys", "/etc/orvo/keys", "~/.config/orvo/keys"}));
  EXPECT_EQ(written["rfid"]["monet"], json::parse(R"({"terminalAddress":"192.168.250.2","listenAddress":"0.0.0.0",
      "bProtocolPort":33333,"nProtocolPort":33332,"bProtocolListenPort":33333,"nProtocolListenPort":33332,
      "sideChannelPort":33330,"restartCommand":["systemctl","restart","tessan"],"pppInterfaceDir":"/sys/class/net/ppp0",
      "setserialProgram":"setserial","pppdProgram":"pppd","aidListPrefix":"01020304","defaultAids":["A9C002","A9C003"]})"));
}

const char* const cardKeysFile = R"({"mqtt":{},"tcp":{},
    "rfid":{"qjTicketDiversificationPrefix":171,"zelLucKeyDirectories":["/srv/zel","~/zel"],
            "firmwarePath":"/srv/fw",
            "monet":{"terminalAddress":"10.1.2.3","bProtocolPort":40001,"restartCommand":["/usr/bin/true","x"],
                     "pppdProgram":"/usr/sbin/pppd","aidListPrefix":"0A0B","defaultAids":["F1F2F3","A0000000031010"]}},
    "keys":{"pxwMasterKey":"51515151515151515151515151515151","veltroAccApplicationKey":"52525252525252525252525252525252",
            "tvlmCardMasterKey":"53535353535353535353535353535353","tvlmApplicationKey":"54545454545454545454545454545454"},
    "samManager":{"factoryKey":"555555555555555555555555555555555555555555555555"}})";

TEST(AppConfig, CardKeysAndTheSamFactoryKeyAreMaskedInTheTable) {
  ConfigFile file;
  file.write(cardKeysFile);
  TestSupport::LogCapture log;
  const IPC::Config config(file.path);
  const std::string text = log.text();
  for (const char* secret : {"515151", "525252", "535353", "545454", "555555"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  for (const char* row : {"| keys.pxwMasterKey ", "| keys.tvlmCardMasterKey ", "| samManager.factoryKey "})
    EXPECT_TRUE(contains(log.lines(), row)) << row;
  // Not secrets: shown.
  EXPECT_TRUE(contains(log.lines(), "| rfid.monet.terminalAddress "));
  EXPECT_NE(text.find("\"10.1.2.3\""), std::string::npos);
}

// Loaded from the file and applied as the program does at start-up, each setting reaches the
// code that uses it; members left out of "monet" keep their built-in values.
TEST(AppConfig, CardAndDriverSettingsReachTheirUsers) {
  ConfigFile file;
  file.write(cardKeysFile);
  TestSupport::LogCapture log;
  const IPC::Config config(file.path);
  config.keys.apply();
  config.processWide.apply(file.path);

  EXPECT_EQ(PXW::MasterKey::get(), NFC::Bytes(16, 0x51));
  EXPECT_EQ(VeltroAcc::applicationKey().get(), NFC::Bytes(16, 0x52));
  EXPECT_EQ(TVLMv1::cardMasterKey().get(), NFC::Bytes(16, 0x53));
  EXPECT_EQ(TVLMv1::applicationKey().get(), NFC::Bytes(16, 0x54));
  EXPECT_EQ(config.samManager.options().factoryKey, std::vector<uint8_t>(24, 0x55));

  EXPECT_EQ(QjTicket::DiversificationPrefix::get(), 0xAB);
  EXPECT_EQ(ZelLUC::KeyFile::directories(), (std::vector<std::string>{"/srv/zel", "~/zel"}));
  const Monet::Settings monet = Monet::Settings::defaults();
  EXPECT_EQ(monet.terminalAddress, "10.1.2.3");
  EXPECT_EQ(monet.bProtocolPort, 40001);
  EXPECT_EQ(monet.restartCommand, (std::vector<std::string>{"/usr/bin/true", "x"}));
  EXPECT_EQ(monet.pppdProgram, "/usr/sbin/pppd");
  EXPECT_EQ(monet.configFile, file.path);
  EXPECT_EQ(monet.listenAddress, "0.0.0.0");
  EXPECT_EQ(monet.nProtocolPort, 33332);
  EXPECT_EQ(monet.sideChannelPort, 33330);
  EXPECT_EQ(monet.setserialProgram, "setserial");
  EXPECT_EQ(monet.pppInterfaceDir, "/sys/class/net/ppp0");
  EXPECT_EQ(monet.aidListPrefix, (std::vector<uint8_t>{0x0A, 0x0B}));
  EXPECT_EQ(monet.defaultAids, (std::vector<std::vector<uint8_t>>{{0xF1, 0xF2, 0xF3},
                                                                  {0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10}}));
  // The remote readers take their firmware from the directory of the file the program was
  // started with, not of a "tessan.conf" that happens to lie in the working directory.
  EXPECT_EQ(RemoteReader::FirmwareFile::configuredDirectory(), "/srv/fw");
}

}  // namespace Config_test
}  // namespace
