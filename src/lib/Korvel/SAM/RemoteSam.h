#pragma once
// What the proxies of SAMs in other devices share: the serving device they reach over MQTT,
// the SAM's entry of that device's status message (read, never refreshed) and the SAM command
// exchange. A proxy derives from its NFC SAM class and from this one, so the SAM manager and
// the SAM wrapper can tell a remote SAM and its serving device from a local one.
//
// While any proxy of a serving device lives, the response topic of its command target stays
// subscribed at the broker: a forwarded operation is one request and one reply.
//
// Nothing here logs a request or reply value: requests carry card cryptograms and MAC data.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "net/MQTTRpcClient.h"

namespace RFID {

class RemoteSam {
 public:
  using json = nlohmann::json;
  using Bytes = std::vector<uint8_t>;
  using Status = uint32_t;

  // How long a forwarded operation waits for its reply.
  static constexpr unsigned ReplyTimeoutMs = 2000;
  // No usable reply in time; a completed reply whose data has the wrong form.
  static constexpr Status NoReply = 0x6F00;
  static constexpr Status WrongReplyData = 0xFF01;

  // `info` is the SAM's entry of the status message; an "atr" that is not hex text raises.
  RemoteSam(MQTT::Client& client, const std::string& topic, const json& info);
  virtual ~RemoteSam();
  RemoteSam(const RemoteSam&) = delete;
  RemoteSam& operator=(const RemoteSam&) = delete;

  // The serving device's base topic.
  const std::string& topic() const { return m_topic; }
  const json& announcement() const { return m_info; }
  // A text member of the announcement; nothing when it is absent or not text.
  std::optional<std::string> announcedText(const std::string& name) const;

  // One SAM command exchange: 0 with the reply data under "data" of `response`; otherwise the
  // remote error code or NoReply, `response` left as it was.
  Status executeRpc(const json& request, json& response);
  Status executeRpc(const json& request);

 protected:
  // The announcement's "slot"; raises when it is absent or not a number.
  int announcedSlot() const;
  // False without "unlocked"; raises when it is not a boolean.
  bool announcedUnlocked() const;
  const Bytes& announcedAtr() const { return m_atr; }
  // Whether the client is connected to the broker.
  bool connected() const;

  // The parts of the announcement a version record is made of; each is left alone when the
  // announcement lacks it.
  void announcedUid(Bytes& uid) const;
  void announcedProduction(uint8_t& day, uint8_t& month, uint8_t& year) const;
  // "v<major>.<minor>": false (both left alone) when the text has fewer than two numbers.
  bool announcedVersion(uint8_t& major, uint8_t& minor) const;

  // The logical channel the serving device is to address the SAM on.
  virtual uint8_t commandChannel() const = 0;

  // Sends the command with its arguments (null for none) to the announced slot on the command
  // channel and gives the exchange's status; `data` receives the reply data on success.
  Status forward(const std::string& command, json args, json& data);
  Status forward(const std::string& command, json args);
  // A forwarded operation whose reply data is hex text, which replaces `out`.
  Status forwardForBytes(const std::string& command, json args, Bytes& out);

  // Reply data read as hex text of even length; nothing (logged) for any other form.
  std::optional<Bytes> hexData(const std::string& command, const json& data) const;
  // A member of a reply record that is a whole number from 0 to max; nothing for any other.
  static std::optional<uint32_t> wholeNumber(const json& record, const char* name, uint32_t max);
  // Logs a completed reply whose data has the wrong form, and gives WrongReplyData.
  Status wrongData(const std::string& command) const;

 private:
  std::string target() const;

  MQTT::Client& m_client;
  std::string m_topic;
  json m_info;
  Bytes m_atr;
  std::shared_ptr<void> m_responses;  // the target's response subscription, shared per device
};

}  // namespace RFID
