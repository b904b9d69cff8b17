// ctest-labels: mqtt
// The whole service as a user runs it: tessan, a mosquitto broker and tessan-readersim with
// the maker's OrvoDESv2 card and a personalised MIFARE SAM in slot 0, driven over MQTT.
#include "tests/e2e/ServiceRig.h"

namespace {
namespace app_service_test {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string Uid = "04522C926B1D80";

class ServiceEndToEnd : public E2E::ServiceRig {
 protected:
  ServiceEndToEnd() { start(makerCard()); }
};

TEST_F(ServiceEndToEnd, ReadsWritesAndReportsTheCardAndTheSam) {
  const json sam = take("sam/found");
  ASSERT_FALSE(sam.is_null());
  EXPECT_EQ(sam["slot"], 0);
  EXPECT_EQ(sam["template"], "ORVODESV2");
  ASSERT_TRUE(peer.waitFor([](const AppTest::Received& m) {
    return m.topic == "orvo/rfid/status" && m.payload.find(R"("state":1)") != std::string::npos;
  }, 1, 15s));
  const json status = request("status/get", "s", nullptr);
  EXPECT_EQ(status["data"]["device"]["slots"][0], true);
  EXPECT_EQ(status["data"]["device"]["sams"][0]["uid"], "0453414D000001");

  peer.publish("orvo/rfid/enable", R"({"autoread":true})");
  EXPECT_EQ(take("card/found"), (json{{"type", 256}, {"uid", Uid}}));
  const json autoread = take("card/autoread");
  EXPECT_EQ(autoread["template"], "OrvoDESv2");
  EXPECT_EQ(autoread["uid"], Uid);
  EXPECT_FALSE(autoread.contains("error")) << autoread;
  EXPECT_EQ(autoread["data"]["balance"], 1000);
  EXPECT_EQ(autoread["data"]["remainingJourneys"], 12);
  EXPECT_EQ(autoread["data"]["info"]["expiryDate"], "2030-12-31");

  peer.publish("orvo/rfid/card/read", R"({"usageLogs":1})");
  const json readResp = take("card/readResp");
  EXPECT_EQ(readResp["uid"], Uid);
  EXPECT_EQ(readResp["type"], 256);
  EXPECT_EQ(readResp["template"], "OrvoDESv2");
  EXPECT_FALSE(readResp.contains("error"));
  EXPECT_EQ(readResp["data"]["balance"], 1000);

  const json read = request("card/read", "1", json{{"template", "auto"}});
  ASSERT_EQ(read["completed"], true) << read;
  EXPECT_EQ(read["data"]["uid"], Uid);
  EXPECT_EQ(read["data"]["data"]["balance"], 1000);

  // The card's state group with another status, written and then found on the card itself.
  json state = read["data"]["data"]["state"];
  ASSERT_EQ(state["status"], 2);
  state["status"] = 3;
  const json written = request("card/write", "2", json{{"uid", Uid}, {"data", {{"state", state}}}});
  ASSERT_EQ(written["completed"], true) << written;
  EXPECT_EQ(written["data"]["data"]["state"]["status"], 3);
  const json onCard = savedCard(0);
  EXPECT_EQ(onCard["applications"]["A9C002"]["files"]["0"]["data"].get<std::string>().substr(0, 2), "03");
  EXPECT_EQ(request("card/read", "3", nullptr)["data"]["data"]["state"]["status"], 3);
  // The command form answers on card/written.
  peer.publish("orvo/rfid/card/write", json{{"data", {{"state", state}}}}.dump());
  const json writtenEvent = take("card/written");
  EXPECT_EQ(writtenEvent["uid"], Uid);
  EXPECT_EQ(writtenEvent["template"], "OrvoDESv2");

  // A write for another card is refused.
  EXPECT_EQ(request("card/write", "4", json{{"uid", "04000000000000"}, {"data", {{"state", state}}}})["completed"], false);

  EXPECT_EQ(reader->command("remove 0"), "ok");
  EXPECT_EQ(take("card/removed"), (json{{"type", 256}, {"uid", Uid}}));
}

}  // namespace app_service_test
}  // namespace
