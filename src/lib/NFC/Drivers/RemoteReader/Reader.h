#pragma once
// The commands of the remote terminals' protocol: each builds a request whose first item (tag 1)
// holds the command code, exchanges it, and reads the result (item 2) and the outputs. Results:
// 0 success, a terminal's own non-zero code passed through, or one of the host's codes below.

#include <memory>
#include <string>

#include "NFC/Common/Driver.h"
#include "NFC/Drivers/RemoteReader/Family.h"
#include "NFC/Drivers/RemoteReader/Transport.h"

namespace RemoteReader {

struct Info {
  int numberOfSlots = 0;
  int numberOfLEDs = 0;
  std::string firmware;
  std::string manufacturer;
  std::string model;
  // The outcome texts of the last updates, where the terminal reports them (two items 35).
  std::string appUpdateResult;
  std::string sysUpdateResult;
};

// Hardware states of item 8.
enum HardwareStatus {
  HardwareOk = 0,
  HardwareFault = 1,
  ChipNotFound = 2,
  HardwareBusy = 3,
  HardwareConfigError = 4
};
const char* hardwareStatusText(int status);

struct Status {
  int hardware = HardwareOk;
  bool flag = false;
  uint8_t leds = 0;
};

// The terminal's settings that commands 3 and 4 read and write. The T2151 keeps its line there,
// the cVEND a text and a number whose meaning is the terminal's own.
struct LineConfig {
  int baudRate = 0;
  int option = 0;
};
struct TextConfig {
  std::string text;
  int value = 0;
};

class Reader {
 public:
  enum Result {
    Success = 0,
    Malformed = 2,       // the reply does not parse, or lacks an item the command needs
    NotSupported = 3,    // answered by the host itself, nothing sent
    NoReply = 5,         // not written, silence, or a broken frame
    TransferFailed = 6,  // the firmware file did not go through
  };

  enum Command {
    GetInfo = 1,
    GetStatus = 2,
    GetConfig = 3,
    SetConfig = 4,
    Beep = 5,
    SetLEDs = 6,
    FirmwareTransfer = 7,
    Reboot = 8,
    Ping = 9,
    EnableRF = 17,
    DisableRF = 18,
    SearchTag = 19,
    RemoveTag = 20,
    CheckPresence = 32,
    Iso14443Frame = 33,
    Iso14443Block = 34,
    GetSlotStatus = 48,
    PowerOn = 49,
    PowerOff = 50,
    SetCommSettings = 51,
    SlotTransceive = 52,
    ExchangeTPDU = 53,
    ExchangeAPDU = 54,
  };

  enum Tag {
    TagCommand = 1,
    TagResult = 2,
    TagSlots = 3,
    TagLEDs = 4,
    TagFirmware = 5,
    TagManufacturer = 6,
    TagModel = 7,
    TagHardware = 8,
    TagFlag = 9,
    TagLEDMask = 10,
    TagBaudRate = 12,
    TagOption = 13,
    TagFrequency = 14,
    TagParameter = 14,  // of a slot's line settings
    TagDuration = 15,
    TagValue = 16,
    TagReboot = 17,
    TagTagType = 18,
    TagUID = 19,
    TagATS = 20,
    TagData = 21,
    TagATR = 22,
    TagSlot = 23,
    TagStatusWord = 24,
    TagCLA = 25,
    TagINS = 26,
    TagP1 = 27,
    TagP2 = 28,
    TagP3 = 29,
    TagLc = 30,
    TagLe = 31,
    TagPresent = 32,
    TagConfigText = 33,
    TagConfigValue = 34,
    TagUpdateResult = 35,
  };

  // Whether a reply that does not parse fails the command, or gives what parsed before the fault.
  enum class Parse { Strict, Lenient };

  // A command's reply: its result and, on success, the reply with its outputs still in it.
  struct Reply {
    int result = NoReply;
    std::shared_ptr<Message> message;
  };

  Reader(Transport& transport, const Family& family) : m_transport(transport), m_family(family) {}

  const Family& family() const { return m_family; }

  // A request holding only the command item.
  static std::shared_ptr<Message> makeCommand(Command command);
  // Exchanges `request` and reads its result.
  Reply run(const Message& request, int waitMs, Parse parse,
            Transport::Trace trace = Transport::Trace::Whole);
  // Receives only: the terminal's word at the end of a firmware transfer, which on success
  // may ask for a reboot (item 17).
  int awaitFirmwareReply(int waitMs, bool& rebootRequired);

  int getInfo(Info& info);
  int getStatus(Status& status);
  int getConfig(LineConfig& config);
  int getConfig(TextConfig& config);
  int setConfig(const LineConfig& config);
  int setConfig(const TextConfig& config);
  int beep(int frequency, int duration);
  int setLEDs(uint8_t mask);
  int reboot(int value);
  int ping(const Bytes& bytes, int waitMs);
  int enableRF();
  int disableRF();
  int setTagTypes(uint32_t) { return NotSupported; }
  int searchTag(int timeoutMs, int& type, Bytes& uid, Bytes& ats);
  int removeTag(int value);
  int checkPresence();
  int TDX3(const Bytes& tx, Bytes& rx);
  int TDX4(const Bytes& tx, Bytes& rx);

  int getSlotStatus(int slot, bool& present);
  int powerOn(int slot, Bytes& atr);
  int powerOff(int slot);
  int setCommSettings(int slot, int parameter);
  int transceive(int slot, const Bytes& tx, Bytes& rx);
  int exchangeTPDU(int slot, const NFC::Driver::TPDUHeader& header, const Bytes& data, int& sw,
                   Bytes& response);
  int exchangeAPDU(int slot, const NFC::Driver::APDUHeader& header, const Bytes& data, int& sw,
                   Bytes& response);

 private:
  // A command without outputs.
  int simple(Command command, std::shared_ptr<Message> request = nullptr);
  // Exchanges `request` and reads the reply's outputs with `read`; `out` takes them only when
  // the command succeeded with every output the family requires.
  template <typename T, typename Read>
  int query(const Message& request, Parse parse, T& out, Read read,
            Transport::Trace trace = Transport::Trace::Whole);
  int exchangeData(const Message& request, Bytes& rx, Transport::Trace trace);
  static std::shared_ptr<Message> slotCommand(Command command, int slot);

  Transport& m_transport;
  const Family m_family;
};

// Takes a reply's outputs; a missing one is 0 or empty, and fails the command where the
// family says so.
class Outputs {
 public:
  Outputs(Message& reply, const Family& family) : m_reply(reply), m_family(family) {}
  int integer(int tag);
  Bytes bytes(int tag);
  std::string text(int tag);
  // The command's result: `result`, or Malformed when a needed item was missing.
  int result(int result) const;

 private:
  template <typename T>
  T taken(std::optional<T> value);

  Message& m_reply;
  const Family& m_family;
  bool m_missing = false;
};

}  // namespace RemoteReader
