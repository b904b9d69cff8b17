// ctest-labels: mqtt
// Card data the layout cannot take, sent to the running program over mosquitto with an
// OrvoDESv1 card on tessan-readersim: a misspelt field, an unknown field beside a known one, a
// write without its "data" object, a create whose data name an unknown field and an unknown key
// given an empty object were each answered as done. Each is refused naming what is wrong, and the card holds what it held.

#include "tests/e2e/ServiceRig.h"

namespace {
namespace mqtt_card_data_test {

using E2E::ServiceRig;
using nlohmann::json;
using namespace std::chrono_literals;

class MqttCardData : public ServiceRig {
 protected:
  // The maker's OrvoDESv1 card (balance 1000) and its SAM; the card's application chooses the
  // layout, as on a device that serves these cards.
  void startWithOrvoDESv1() {
    Setup setup;
    setup.cards = {json::parse(TestSupport::readFile(E2E::example("orvodesv1-card.json")))};
    setup.sams = makerCard().sams;
    setup.extra = {{"rfid",
                    {{"cardTypes",
                      {{"ultralight", {"OrvoLUC", "OrvoLUCv2"}}, {"desfire", {{"000003", "OrvoDESv1"}}}}}}}};
    start(setup);
    ASSERT_TRUE(waitForState(1));
    command("enable", json{{"autoread", false}});
    ASSERT_FALSE(take("card/found").is_null());
    ASSERT_TRUE(waitForState(3));
  }
  unsigned balance(const std::string& id) {
    const json read = request("card/read", id, json{{"usageLogs", 0}});
    EXPECT_EQ(read["completed"], true) << read;
    return read["data"]["data"].value("balance", 0u);
  }
};

TEST_F(MqttCardData, DataTheCardCannotTakeIsRefusedByNameAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(startWithOrvoDESv1());
  ASSERT_EQ(balance("before"), 1000u);
  const json card = savedCard(0);

  const struct {
    const char* command;
    json payload;
    int code;
    const char* named;
  } refused[] = {
      {"card/write", {{"data", {{"balanse", 800}}}}, 202, "balanse"},
      {"card/write", {{"data", {{"balance", 800}, {"bogusField", 5}}}}, 202, "bogusField"},
      {"card/write", {{"balance", 300}}, -1, "\"data\""},
      {"card/create", {{"template", "OrvoDESv1"}, {"data", {{"bogusField", 1}}}}, 202, "bogusField"},
      // An unknown key given an empty object was answered as written, and a create with it
      // wiped the card.
      {"card/write", {{"data", {{"bogusGroup", json::object()}}}}, 202, "bogusGroup"},
      {"card/create", {{"template", "OrvoDESv1"}, {"data", {{"bogusGroup", json::object()}}}}, 202, "bogusGroup"},
  };
  int id = 0;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.payload.dump());
    const json answer = request(c.command, std::to_string(++id), c.payload);
    ASSERT_FALSE(answer.is_null()) << "no answer";
    EXPECT_EQ(answer["completed"], false) << answer;
    const json error = answer.value("error", json::object());
    EXPECT_EQ(error.value("code", 0), c.code) << answer;
    EXPECT_NE(error.value("what", std::string()).find(c.named), std::string::npos) << answer;
    EXPECT_EQ(savedCard(0), card) << "the card changed";
  }
  EXPECT_EQ(balance("after"), 1000u);

  // The same record without the unknown field is written: the refusals were the data's.
  const json written = request("card/write", "good", json{{"data", {{"balance", 800}}}});
  EXPECT_EQ(written["completed"], true) << written;
  EXPECT_EQ(balance("written"), 800u);
}

}  // namespace mqtt_card_data_test
}  // namespace
