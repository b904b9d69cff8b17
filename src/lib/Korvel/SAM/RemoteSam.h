#pragma once
// What the proxies of SAMs in other devices share: the serving device they reach over MQTT,
// the SAM's entry of that device's status message (read once; only its unlocked flag is taken
// over from later messages) and the SAM command exchange. A proxy derives from its NFC SAM class and from
// this one, so the SAM manager and the SAM wrapper can tell a remote SAM and its serving device from a local
// one.
//
// Everything from the serving device is outside input. The entry is checked whole when the
// proxy is made: a member the proxy reads that has the wrong form, a number that does not fit
// its field or a text or byte string longer than a SAM's has the construction fail
// (std::invalid_argument naming the member, never its value), so the SAM manager skips that
// entry. A reply is bounded in size and nesting before it is read, and reply data whose
// length a SAM could not have given is refused like data of the wrong form.
//
// While any proxy of a serving device lives, the response topic of its command target stays
// subscribed at the broker: a forwarded operation is one request and one reply. The proxy
// shares the client with the SAM manager that made it, so a card reader may keep it after the
// manager has gone (the manager retires its proxies first).
//
// A failed operation keeps its cause (the server gone, no answer in time, a malformed answer,
// the server's refusal) for errorText, so callers' errors name it beside the status's own
// text. Every call's outcome goes to the health record of its server, which the proxies of
// one server share and the SAM manager uses to rank, retire and bring back silent servers.
//
// Nothing here logs a request or reply value: requests carry card cryptograms and MAC data.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/MQTTPendingAnswers.h"
#include "net/MQTTRpcClient.h"

namespace RFID {

// What a SAM server has shown of itself, shared by the proxies of its SAMs: the server runs
// their commands one at a time, so what holds for one of them holds for all. From any thread.
//
// Calls come in three kinds. A ping is answered without the SAM, so a server whose SAM commands
// hang may still answer it. A read of what the SAM holds (a key entry, a counter, a balance) is
// answered by a SAM that may still leave card operations (authentications, MACs, ciphers)
// unanswered or answer them too late. So only a card operation answered in time shows that the
// server answers card operations again: until then it goes after the servers that do, and it is
// retired once it has left a few of them unanswered since it last answered one, whatever it
// answers else.
//
// Whether the server serves cards is not told by its SAM's replies: a SAM that holds other key
// values serves every step, and only the card refuses what it computed. The card manager judges
// that by the outcomes of the card operations through its SAMs (CardOutcomes.h).
class SamServerHealth {
 public:
  // Told of every call the server left unanswered, on the calling thread.
  using Observer = std::function<void()>;
  enum class Call { Ping, Read, CardOperation };

  explicit SamServerHealth(Observer observer = {}) : m_observer(std::move(observer)) {}
  SamServerHealth(const SamServerHealth&) = delete;
  SamServerHealth& operator=(const SamServerHealth&) = delete;

  // An answer in time. `samAsked` is false for the server's refusal of the request itself (its
  // arguments, its form), made before the SAM is asked: that shows the server there, as a
  // ping does, and nothing of its SAM.
  void answered(Call call, bool samAsked = true);
  void unanswered(Call call);
  // The server showed itself alive as it is now: a status message the broker passed on as it
  // came. The count of calls in a row starts anew; its SAM commands are not shown answered in
  // time by it.
  void spoke();
  // An answer came that no call waited for any more (a late one): the server is there, but it
  // did not answer in time, so nothing it left unanswered is taken back.
  void answeredLate() { m_heardFrom = true; }
  // A call its leaving ended while it waited for the answer, or that found it gone: a card
  // operation asked of it, which it left unanswered (its SAM may have served it). That it left
  // is not its silence: it counts no call unanswered in a row.
  void left(Call call);
  // Its SAMs were retired for what it left unanswered: that is judged, and counts no more.
  // Once listed again, they go after those of servers that answer card operations until it has
  // answered one in time again, and only calls it leaves unanswered from now on can retire it
  // again.
  void retired();

  // Calls without an answer in time since the server last answered or spoke.
  unsigned unansweredInARow() const { return m_unanswered; }
  // Its last SAM command (a read or a card operation) went unanswered, whatever its pings did
  // since.
  bool commandsUnanswered() const { return m_commandsUnanswered; }
  // Card operations left unanswered since it last answered one in time (or was retired).
  unsigned cardOperationsUnanswered() const { return m_cardOperationsUnanswered; }
  // It has answered a card operation in time since it left one unanswered or was retired (a
  // server not yet asked is trusted).
  bool servesCards() const { return !m_cardOperationsDoubted; }
  // Card operations asked of its SAMs (answered or not, its leaving included): a card operation
  // of the card manager that made this count grow went through the server.
  uint64_t cardOperationsAsked() const { return m_cardOperationsAsked; }
  // Card operations it has left unanswered (or answered too late, or ended by leaving), ever.
  uint64_t cardOperationsLeftUnanswered() const { return m_cardOperationsLeft; }
  // When it last left a call unanswered: a number that grows with every such failure of any
  // server of the process (0: never).
  uint64_t lastFailure() const { return m_lastFailure; }
  // It has answered or spoken since its SAMs were first announced.
  bool heardFrom() const { return m_heardFrom; }
  // It is to be asked until it answers.
  bool silent() const { return unansweredInARow() > 0 || commandsUnanswered(); }

 private:
  static inline std::atomic<uint64_t> s_failures{0};
  const Observer m_observer;
  std::atomic<unsigned> m_unanswered{0};
  std::atomic<bool> m_commandsUnanswered{false};
  std::atomic<unsigned> m_cardOperationsUnanswered{0};
  std::atomic<bool> m_cardOperationsDoubted{false};
  std::atomic<uint64_t> m_cardOperationsAsked{0};
  std::atomic<uint64_t> m_cardOperationsLeft{0};
  std::atomic<uint64_t> m_lastFailure{0};
  std::atomic<bool> m_heardFrom{false};
};

class RemoteSam {
 public:
  using json = nlohmann::json;
  using Bytes = std::vector<uint8_t>;
  using Status = uint32_t;

  // How long a forwarded operation waits for its reply, unless setReplyWait says otherwise.
  static constexpr unsigned ReplyTimeoutMs = 2000;
  // No usable reply in time; a completed reply whose data has the wrong form.
  static constexpr Status NoReply = 0x6F00;
  static constexpr Status WrongReplyData = 0xFF01;
  // A longer reply text is dropped unread: the longest real one carries a deciphered card file.
  static constexpr std::size_t MaxReplyLength = 64 * 1024;
  // The longest text member of an entry the proxy or the SAM wrapper reads ("template", "name").
  static constexpr std::size_t MaxAnnouncedText = 64;

  // How many bytes a reply's byte string may have for the operation.
  struct Length {
    std::size_t min = 0;
    std::size_t max = 0;
    static Length exactly(std::size_t n) { return {n, n}; }
    static Length between(std::size_t low, std::size_t high) { return {low, high}; }
    static Length upTo(std::size_t n) { return {0, n}; }
    bool admits(std::size_t n) const { return n >= min && n <= max; }
  };

  // `info` is the SAM's entry of the status message. `localSlot` is the number this device
  // gives the SAM (its slot in the SAM manager's map); the serving device's own slot number
  // when unset. Raises std::invalid_argument for an entry the proxy cannot stand for.
  RemoteSam(std::shared_ptr<MQTT::Client> client, const std::string& topic, const json& info,
            std::optional<int> localSlot);
  virtual ~RemoteSam();
  RemoteSam(const RemoteSam&) = delete;
  RemoteSam& operator=(const RemoteSam&) = delete;

  // The serving device's base topic.
  const std::string& topic() const { return m_topic; }
  const json& announcement() const { return m_info; }
  // A text member of the announcement; nothing when it is absent or not text.
  std::optional<std::string> announcedText(const std::string& name) const;
  // The SAM's slot in its serving device, which every request names.
  int servingSlot() const { return m_servingSlot; }
  // The SAM's number on this device.
  int localSlot() const { return m_localSlot; }

  // A later status message of the serving device says whether its SAM is unlocked now (the
  // only part of the entry that is taken over; a SAM of another device is unlocked by its
  // own device). True when that changed.
  bool takeUnlocked(bool unlocked) { return m_unlocked.exchange(unlocked) != unlocked; }

  // The serving device is gone (its last will, a status or removal message without this SAM,
  // silence, or the SAM manager went): a call waiting for its answer ends at once, and from
  // now on every forwarded operation fails at once, without a request; each with NoReply and
  // the cause "gone". The proxy no longer passes its check.
  void retire();
  bool retired() const { return m_retired; }

  // The health record of the serving device: the proxy's own until it joins the one the
  // other proxies of its server share (once, before the proxy is shared).
  SamServerHealth& health() const { return *m_health; }
  const std::shared_ptr<SamServerHealth>& sharedHealth() const { return m_health; }
  void joinServer(std::shared_ptr<SamServerHealth> health) { m_health = std::move(health); }

  // How long each call of this proxy waits for its answer from now on; for a proxy that only
  // asks its server whether it answers (a retired server's, asked at a pace of its own).
  void setReplyWait(unsigned ms) { m_replyWaitMs = ms; }

  // A request the serving device answers without touching the SAM; true when an answer came.
  bool ping();
  // A card command that changes nothing in the SAM (it reads the SAM's description of itself
  // or of a key), to find out whether the server answers card commands; true when an answer
  // came, a refusal included.
  bool probe();

  // One SAM command exchange: 0 with the reply data under "data" of `response`; otherwise the
  // remote error code or NoReply, `response` left as it was.
  Status executeRpc(const json& request, json& response);
  Status executeRpc(const json& request);

  // Text from another device as a log line or an error message may show it: escaped, cut short.
  static std::string shown(const std::string& text);

 protected:
  // False without "unlocked".
  bool announcedUnlocked() const { return m_unlocked; }
  const Bytes& announcedAtr() const { return m_atr; }
  // Whether the proxy is in service and its client connected to the broker.
  bool connected() const;

  // The parts of the announcement a version record is made of; each is left alone when the
  // announcement lacks it.
  void announcedUid(Bytes& uid) const;
  void announcedProduction(uint8_t& day, uint8_t& month, uint8_t& year) const;
  // "v<major>.<minor>": false (both left alone) when the text has fewer than two numbers.
  bool announcedVersion(uint8_t& major, uint8_t& minor) const;
  // A text member of at most `maxLength` characters, nothing when absent; raises when it is
  // no text or longer. For the members only one family reads.
  std::optional<std::string> checkedText(const char* name, std::size_t maxLength) const;
  // A member that is a decimal number (or "0x" hex) text from 0 to 255; nothing when absent.
  std::optional<uint8_t> byteText(const char* name) const;
  // Hex text of at most `maxBytes` bytes; nothing when absent.
  std::optional<Bytes> hexText(const char* name, std::size_t maxBytes) const;

  // The logical channel the serving device is to address the SAM on.
  virtual uint8_t commandChannel() const = 0;
  // The family's command and arguments for probe().
  virtual std::pair<std::string, json> probeCommand() const = 0;
  // Whether the family's command only reads what the SAM holds (no card operation).
  virtual bool readsOnly(const std::string& command) const = 0;
  // One request and the reply's text; false without a reply in time. A stand-in serving
  // device (tests, fuzzing) answers here in place of the client.
  virtual std::pair<bool, std::string> exchange(const std::string& target, const std::string& payload);

  // `plain`, the text of a status the last failed operation gave, followed by that failure's
  // cause.
  std::string failureText(Status status, std::string plain) const;

  // Runs before each forwarded command; a status other than 0 fails the command unsent.
  virtual Status beforeForward(const std::string& /*command*/) { return 0; }
  // Sends the command with its arguments (null for none) to the announced slot on the command
  // channel and gives the exchange's status; `data` receives the reply data on success.
  Status forward(const std::string& command, json args, json& data);
  Status forward(const std::string& command, json args);
  // A forwarded operation whose reply data is hex text of a length the operation admits,
  // which replaces `out`.
  Status forwardForBytes(const std::string& command, json args, Bytes& out, Length length);

  // Reply data read as hex text of even length and an admitted length; nothing (logged) for
  // any other.
  std::optional<Bytes> hexData(const std::string& command, const json& data, Length length) const;
  // Request bytes as the protocol writes them.
  static std::string hex(const Bytes& bytes);
  static constexpr uint32_t ByteMax = 0xFF;
  // A member of a reply record that is a whole number from 0 to max; nothing for any other.
  static std::optional<uint32_t> wholeNumber(const json& record, const char* name, uint32_t max);
  // Logs a completed reply whose data has the wrong form, and gives WrongReplyData.
  Status wrongData(const std::string& command) const;

 private:
  // What came of one request: whether the server answered in time, the status, the reply
  // data, and for a failure its cause.
  struct Outcome {
    bool answered = false;
    Status status = NoReply;
    json data;
    std::string cause;
  };
  struct Failure {
    Status status = 0;
    std::string cause;
  };

  // Sends one request and tells the server's health record what came of it.
  Outcome call(const json& request);
  SamServerHealth::Call kindOf(const std::string& command) const;
  // Whether a reply with the status came from the SAM, not from the server refusing the request.
  static bool fromTheSam(int32_t status);
  // The server is gone; the call, of the kind, went through it (SamServerHealth::left).
  Outcome gone(SamServerHealth::Call kind);
  // Logs the failure of a command and keeps its cause.
  void fail(const std::string& command, Status status, const std::string& cause) const;
  // "the SAM's server <topic>"
  std::string server() const;
  struct AnnouncedDate {
    uint8_t day = 0, month = 0, year = 0;
  };
  struct AnnouncedVersion {
    uint8_t major = 0, minor = 0;
  };

  std::string target() const;
  // Reads and checks the members every proxy reads; raises naming the first bad one.
  void readAnnouncement();

  std::shared_ptr<MQTT::Client> m_client;
  std::string m_topic;
  json m_info;
  int m_servingSlot = 0;
  int m_localSlot = 0;
  std::atomic<bool> m_unlocked{false};
  Bytes m_atr;
  std::optional<Bytes> m_uid;
  std::optional<AnnouncedDate> m_production;
  std::optional<AnnouncedVersion> m_version;
  std::atomic<bool> m_retired{false};
  std::atomic<unsigned> m_replyWaitMs{ReplyTimeoutMs};
  // Ends the call under way when the proxy is retired.
  MQTT::Cancellation m_calls;
  std::shared_ptr<SamServerHealth> m_health = std::make_shared<SamServerHealth>();
  mutable std::mutex m_failureLock;
  mutable Failure m_failure;
  std::shared_ptr<void> m_responses;  // the target's response subscription, shared per device
};

}  // namespace RFID
