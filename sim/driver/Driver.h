#pragma once
// The NFC driver interface over the card and SAM models, in process: a field that holds zero
// or one card, SAM slots, hooks for the payment terminal's EMV operations and failures a test
// arms per operation. Nothing is timed: a search never waits, a late answer is simply too
// late when its delay passes the answer time-out.
//
//   auto driver = std::make_shared<Sim::Driver>(2);               // two SAM slots
//   driver->placeCard(std::make_shared<Sim::UltralightCard>());   // a card in the field
//   driver->insertSam(0, std::make_shared<Sim::MifareSam>());     // a SAM model in slot 0
//   driver->failNext(Sim::Driver::Op::Beep);                      // the next beep fails
//   card->faults().inject(Sim::Fault::removal());                 // faults of the model itself

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NFC/Common/Driver.h"
#include "sim/models/cards/CardModel.h"

namespace Sim {

class Driver : public NFC::Driver {
 public:
  enum class Op {
    Open,
    Close,
    Status,
    Reset,
    SetLEDs,
    SetScreen,
    Beep,
    SetTagTypes,
    EnableRF,
    DisableRF,
    SearchTag,
    CheckPresence,
    TDX3,
    TDX4,
    GetATS,
    GetATQA,
    GetSAK,
    GetATQB,
    SlotState,
    PowerOn,
    PowerOff,
    SetCommSettings,
    Transceive,
    ExchangeTPDU,
    ExchangeAPDU,
    UpdateFirmware,
    EmvGetToken,
    EmvCompleteTransaction,
    EmvCheckPresence,
  };

  // One call as it reached the driver; `slot` is -1 for operations without one.
  struct Call {
    Op op;
    int slot = -1;
  };

  struct EmvHooks {
    std::function<bool(std::vector<std::string>& tokens, int& error)> getToken;
    std::function<bool(const std::string& tripData, std::vector<std::string>& result, int& error)>
        completeTransaction;
    std::function<bool()> checkPresence;
  };

  using FirmwareUpdater = std::function<bool(const std::string& file, bool& rebootRequired, const Progress&)>;

  explicit Driver(int slots = 2);

  // What open() reports through info(); before open() info() is empty.
  void setInfo(const Info& info) { m_openInfo = info; }

  // The field. Placing a card replaces any other; the card must be activated by a search.
  void placeCard(std::shared_ptr<CardModel> card);
  void removeCard();
  std::shared_ptr<CardModel> card() const { return m_card; }
  // A payment card handled by the terminal: the search reports it as an EMV tag. From then on
  // the driver acts as a payment terminal: without a presence hook, EMV_checkPresence is true
  // only while the EMV card is in the field.
  void placeEmvCard(const Bytes& uid);
  void setEmvHooks(EmvHooks hooks) { m_emv = std::move(hooks); }

  // SAM slots. The model answers APDUs and TPDUs (header and data in, data and status word
  // out) and the raw frames of the PPS exchange.
  void insertSam(int slot, std::shared_ptr<Model> sam, const Bytes& atr);
  // A SAM model that knows its own ATR.
  template <class SamModel>
  void insertSam(int slot, std::shared_ptr<SamModel> sam) {
    const Bytes atr = sam->atr();
    insertSam(slot, std::shared_ptr<Model>(std::move(sam)), atr);
  }
  void removeSam(int slot);
  std::shared_ptr<Model> sam(int slot) const;
  std::optional<CommSettings> commSettings(int slot) const;

  // Failures at the driver: the next `count` calls of `op` return false without any traffic (a
  // presence check or a search: the reader did not answer).
  void failNext(Op op, int count = 1) { m_failures[op] += count; }
  // The reader falls silent (hung, or stalled longer than the host waits for an answer): every
  // call but close goes unanswered until answerAgain() or, given `calls`, until that many calls
  // went unanswered. The card in the field keeps its power and its session.
  void fallSilent(std::optional<size_t> calls = std::nullopt);
  void answerAgain();
  bool silent() const { return m_silent; }
  // The reader's line goes away (unplugged, or its process ended): the driver is closed, every
  // call fails and no opening succeeds until plug(). The reader's field goes with its power, so
  // the card lying in it answers only once a search has activated it anew.
  void unplug();
  void plug();
  // What a failed contactless exchange leaves in the answer (some readers put a dummy there).
  void setFailedExchangeAnswer(Bytes answer) { m_failedAnswer = std::move(answer); }
  // Answers later than this are lost.
  void setAnswerTimeout(std::chrono::milliseconds timeout) { m_answerTimeout = timeout; }
  void setFirmwareUpdater(FirmwareUpdater updater) { m_firmwareUpdater = std::move(updater); }

  // What the driver saw and was told: the recent calls (see RecentEntries), and how many of
  // each operation there were since the last clearCalls().
  const std::vector<Call>& calls() const { return m_calls.entries(); }
  size_t callCount(Op op) const;
  void clearCalls();
  uint8_t leds() const { return m_leds; }
  std::optional<Screen> screen() const { return m_screen; }
  bool rfEnabled() const { return m_rfEnabled; }
  uint32_t lfTagTypes() const { return m_lfTypes; }
  uint32_t hfTagTypes() const { return m_hfTypes; }
  size_t beeps() const { return m_beeps; }

  // NFC::Driver
  bool open(const std::string& device, int baudRate, std::string* errorText) override;
  bool close() override;
  bool isOpen() const override { return m_open; }
  Info info() const override { return m_info; }
  bool status() override;
  bool reset() override;
  bool setLEDs(uint8_t mask) override;
  bool setScreen(Screen screen) override;
  bool beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime) override;
  bool setTagTypes(uint32_t lfTypes, uint32_t hfTypes) override;
  bool enableRF() override;
  bool disableRF() override;
  Search searchCard(NFC::Selection& card, int timeout) override;
  Presence ISO14443_checkPresence() override;
  bool ISO14443_TDX3(const Bytes& tx, Bytes& rx) override;
  bool ISO14443_TDX4(const Bytes& tx, Bytes& rx) override;
  bool ISO14443_getATS(Bytes& ats) override;
  bool ISO14443_getATQA(uint16_t& atqa) override;
  bool ISO14443_getSAK(uint8_t& sak) override;
  bool ISO14443_getATQB(Bytes& atqb) override;
  int ISO7816_slots() const override { return static_cast<int>(m_slots.size()); }
  int ISO7816_slotState(int slot) override;
  bool ISO7816_powerOn(int slot, Bytes* atr) override;
  bool ISO7816_powerOff(int slot) override;
  bool ISO7816_setCommSettings(int slot, const CommSettings& settings) override;
  bool ISO7816_transceive(int slot, const Bytes& tx, Bytes& rx) override;
  bool ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const Bytes* data, Bytes* response,
                            int& sw) override;
  bool ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const Bytes* data, Bytes* response,
                            int& sw) override;
  bool updateFirmware(const std::string& file, bool& rebootRequired, const Progress& progress) override;
  bool EMV_getToken(std::vector<std::string>& tokens, int& error) override;
  bool EMV_completeTransaction(const std::string& tripData, std::vector<std::string>& result,
                               int& error) override;
  bool EMV_checkPresence() override;

 private:
  struct Slot {
    std::shared_ptr<Model> sam;
    Bytes atr;
    bool powered = false;
    std::optional<CommSettings> settings;
  };

  // Records the call and consumes an armed failure; false when the call must fail.
  bool enter(Op op, int slot = -1);
  // A failed exchange leaves the reader's failure answer in `rx`.
  bool cardExchange(Op op, CardLink link, const Bytes& tx, Bytes& rx);
  // The powered slot's SAM, or null.
  Model* poweredSam(int slot);
  bool samExchange(int slot, const Bytes& command, Bytes* response, int& sw);

  Info m_openInfo;
  Info m_info;
  bool m_open = false;
  std::shared_ptr<CardModel> m_card;
  std::optional<Bytes> m_emvUid;
  bool m_paymentTerminal = false;
  std::optional<CardIdentity> m_selected;
  EmvHooks m_emv;
  std::vector<Slot> m_slots;
  std::map<Op, int> m_failures;
  bool m_silent = false;
  // While silent: the calls still to go unanswered; none: until answerAgain().
  std::optional<size_t> m_silentCalls;
  bool m_unplugged = false;
  RecentEntries<Call> m_calls;
  std::map<Op, size_t> m_callCounts;
  Bytes m_failedAnswer;
  std::chrono::milliseconds m_answerTimeout{500};
  FirmwareUpdater m_firmwareUpdater;
  uint8_t m_leds = 0;
  std::optional<Screen> m_screen;
  bool m_rfEnabled = false;
  uint32_t m_lfTypes = 0;
  uint32_t m_hfTypes = 0;
  size_t m_beeps = 0;
};

}  // namespace Sim
