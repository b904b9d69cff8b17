#pragma once
// MIFARE DESFire EV1 / EV2 at the level of native commands carried in ISO 14443-4 blocks:
// applications and files with the chip's transaction rules and access rights, the legacy,
// ISO, AES and EV2 authentications, and the secure messaging that follows each.

#include <deque>
#include <memory>

#include "sim/models/cards/CardModel.h"
#include "sim/models/cards/DesfireChannel.h"

namespace Sim {

class DesfireCard : public CardModel {
 public:
  enum class Generation { Ev1, Ev2 };

  // A card fresh from the factory: PICC master key DES zero, key settings 0x0F, no applications.
  explicit DesfireCard(Generation generation = Generation::Ev1,
                       Bytes uid = {0x04, 0x52, 0x2C, 0x92, 0x6B, 0x1D, 0x80});

  CardIdentity identity() const override;
  CardLink link() const override { return CardLink::Iso14443_4; }
  Json saveState() const override;
  void loadState(const Json& state) override;

  Generation generation() const { return m_generation; }

 protected:
  std::optional<Bytes> respond(const Bytes& command) override;
  void powerOff() override;
  void afterForcedStatus(const Bytes& status) override;

 private:
  struct Answer {
    Answer(uint8_t s, Bytes d = {}, Desfire::CommMode m = Desfire::CommMode::Own, bool sealed = true)
        : status(s), data(std::move(d)), mode(m), seal(sealed) {}
    uint8_t status;
    Bytes data;
    Desfire::CommMode mode;
    bool seal;  // false: data go out as they are (authentication steps, session ends)
  };
  struct AuthStep {
    uint8_t command = 0;
    uint8_t keyNo = 0;
    Bytes rndB;
    Bytes iv;
    Bytes pcdCap;
  };
  enum class Access { Free, Granted, NeedsAuth, Denied };

  // The answer's frames: `chunk` bytes each after the status (GetVersion has its own: two
  // leading frames of 7 bytes, the rest in the last).
  Bytes finish(Answer answer, size_t chunk = 59, size_t leadingFrames = SIZE_MAX);
  Answer execute(const Bytes& command);
  Answer beginWrite(const Bytes& command);
  Answer continueAuth(const Bytes& command);

  // Commands.
  Answer getVersion(const Bytes& c);
  Answer getApplicationIds(const Bytes& c);
  Answer freeMemory(const Bytes& c);
  Answer getCardUid(const Bytes& c);
  Answer createApplication(const Bytes& c);
  Answer deleteApplication(const Bytes& c);
  Answer selectApplication(const Bytes& c);
  Answer format(const Bytes& c);
  Answer getKeySettings(const Bytes& c);
  Answer changeKeySettings(const Bytes& c);
  Answer getKeyVersion(const Bytes& c);
  Answer changeKey(const Bytes& c);
  Answer authenticate(const Bytes& c);
  Answer authenticateEv2First(const Bytes& c);
  Answer getFileIds(const Bytes& c);
  Answer getFileSettings(const Bytes& c);
  Answer changeFileSettings(const Bytes& c);
  Answer createFile(const Bytes& c);
  Answer deleteFile(const Bytes& c);
  Answer readData(const Bytes& c);
  Answer writeData(const Bytes& c);
  Answer getValue(const Bytes& c);
  Answer changeValue(const Bytes& c);
  Answer writeRecord(const Bytes& c);
  Answer readRecords(const Bytes& c);
  Answer clearRecordFile(const Bytes& c);
  Answer commit(const Bytes& c);
  Answer abort(const Bytes& c);

  // Helpers.
  Desfire::Application& current();
  const Desfire::Application& current() const;
  bool atPicc() const { return m_selected == 0; }
  Access access(std::initializer_list<uint8_t> keyNumbers) const;
  Access masterAccess(bool freeBit) const;
  static uint8_t refusal(Access a);
  Desfire::Opened open(const Bytes& c, size_t headLength, Desfire::CommMode mode, size_t plainLength = 0,
                       size_t extraLength = 0);
  // Opens a command that carries no data beyond its header.
  std::optional<Answer> openBare(const Bytes& c, size_t headLength,
                                 Desfire::CommMode mode = Desfire::CommMode::Own);
  Desfire::File* file(uint8_t number);
  Desfire::CommMode fileMode(const Desfire::File& f, Access a) const;
  uint32_t freeBytes() const;
  void endSession();
  void dropPending();
  bool hasPending() const;

  Generation m_generation;
  Bytes m_uid;
  uint8_t m_storage = 0x18;  // 4 KB
  Bytes m_batch{0xBA, 0x34, 0xC9, 0x60, 0x10};
  uint8_t m_week = 0x20, m_year = 0x24;
  Desfire::Application m_picc;
  std::map<uint32_t, Desfire::Application> m_apps;

  // Volatile state.
  uint32_t m_selected = 0;
  std::unique_ptr<Desfire::Channel> m_channel;
  std::optional<uint8_t> m_authKey;
  std::optional<AuthStep> m_authStep;
  std::optional<Bytes> m_incoming;  // a write command still collecting frames
  size_t m_incomingLength = 0;
  std::deque<Bytes> m_outgoing;  // answer frames still to be fetched with AF
};

}  // namespace Sim
