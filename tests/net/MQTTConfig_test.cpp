// ctest-labels: mqtt
#include "net/MQTTConfig.h"

#include <gtest/gtest.h>

#include "tests/net/MQTTTestSupport.h"
#include "tests/support/LogCapture.h"

using LinuxLib::Log;
using LinuxLib::Variant;

// The twelve keys are leaves: seven at the top level plus the five that the JSON nests under
// "log".
TEST(MQTTConfigTest, DefaultsAndTheirJsonForm) {
  MQTT::Config config("site/dev1", "MQTT");
  EXPECT_EQ(config.keys().size(), 12u);
  const auto expected = nlohmann::json::parse(R"({
    "base": "site/dev1", "caFile": "", "clientId": "", "keepAliveSec": 20,
    "log": {"logfmt": false, "payload": false, "published": false, "received": false, "subscriptions": false},
    "password": "", "url": "127.0.0.1:1883", "username": ""})");
  EXPECT_EQ(config.toJson(), expected);
  // nlohmann::json compares numbers by value, so 20 and 20.0 would be equal above; the dumped text
  // also pins how the number is written.
  EXPECT_EQ(config.toJson().dump(), expected.dump());
  EXPECT_EQ(config.getKeepAlive(), 20u);
  // The low-level flag has an accessor but no entry in the JSON, so a JSON comparison can't show
  // it.
  EXPECT_FALSE(config.getLogLowLevel());
}

// The first constructor argument is the base, which is part of the JSON; the second is the name,
// which is not. So a and b match although their names differ, while c differs from a by its base
// alone.
TEST(MQTTConfigTest, EqualSettingsGiveEqualJsonWhateverTheNameAndLowLevelFlag) {
  MQTT::Config a("b", "one"), b("b", "two"), c("other", "one");
  for (MQTT::Config* config : {&a, &b, &c}) {
    config->setUrl("ssl://broker:8883");
    config->setUsername("u");
    config->setPassword("p");
    config->setLogSubscriptions(true);
  }
  b.setLogLowLevel(true);
  EXPECT_EQ(a.toJson(), b.toJson());
  EXPECT_NE(a.toJson(), c.toJson());
}

TEST(MQTTConfigTest, TypedAccessors) {
  MQTT::Config config("", "MQTT");
  config.setKeepAlive(30);
  EXPECT_EQ(config.getKeepAlive(), 30u);
  EXPECT_EQ(config.get("keepAliveSec").type(), Variant::UInt);
  // Text that is no number at all reads as 0 and passes check(), unlike the numeric values refused
  // further down.
  config.set("keepAliveSec", Variant("abc"));
  EXPECT_EQ(config.getKeepAlive(), 0u);
  EXPECT_NO_THROW(config.check());
  // A whole number in any form is that number; one that is not whole is refused by name.
  for (const Variant& whole : {Variant(30.0), Variant("3e1"), Variant(30u)}) {
    config.set("keepAliveSec", whole);
    EXPECT_EQ(config.getKeepAlive(), 30u) << whole.toString();
  }
  // 1e12 is whole but still refused, so being whole is not enough: the value must also be in
  // range.
  for (const Variant& refused : {Variant(30.5), Variant("30.5"), Variant(-1), Variant(1e12)}) {
    config.set("keepAliveSec", refused);
    EXPECT_THROW(
        try { config.check(); } catch (const std::invalid_argument& e) {
          // The inner try looks at the message and rethrows, so that EXPECT_THROW still sees the
          // exception. rfind with position 0 matches only at the start of the text.
          EXPECT_EQ(std::string(e.what()).rfind("keepAliveSec: not a whole number of seconds: ", 0), 0u) << e.what();
          throw;
        },
        std::invalid_argument)
        << refused.toString();
  }
  config.setCaFile("/etc/ca.pem");
  EXPECT_EQ(config.getCaFile(), "/etc/ca.pem");
  config.setLogReceived(true);
  EXPECT_TRUE(config.getLogReceived());
  EXPECT_EQ(config.get("log/received").type(), Variant::Bool);
}

TEST(MQTTConfigTest, LogLinesInBothForms) {
  struct Case {
    bool logfmt;
    std::string name;
    std::string ending;
  };
  // Only the end of each line is compared. The name "100%s" must come out literally: used as part
  // of a format string, its %s would take the argument meant for x=%d.
  for (const Case& c :
       {Case{false, "MQTT", "[MQTT::Config] x=5"},
        Case{true, "MQTT", "lib=linuxlib module=mqtt class=Config client=\"MQTT\" message=\"x=5\""},
        Case{false, "100%s", "[100%s::Config] x=5"}}) {
    MQTT::Config config("", c.name);
    config.setLogfmt(c.logfmt);
    // The capture starts after the constructor, which logs a line of its own; started earlier, it
    // would hold two lines instead of one.
    TestSupport::LogCapture capture;
    config.log(Log::Info, "x=%d", 5);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(c.ending)) << lines[0];
  }
}

// A key=value line among bracketed ones is one form too many for a reader of the log.
TEST(MQTTConfigTest, TheDefaultsLineHasTheBracketedFormOfEveryOtherLine) {
  // Here the capture must come before the constructor, whose line is the one under test.
  TestSupport::LogCapture capture;
  MQTT::Config config("", "MQTT");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[MQTT::Config] Loading default configuration.")) << lines[0];
}
