#pragma once
// A MIFARE SAM AV2 or AV3 behind its ATR, answering ISO 7816-4 APDUs (CLA 80 plus the logical
// channel 0-3, each with its own authentications). An AV2 leaves the factory in AV1
// compatibility mode and an AV3 not activated; LockUnlock (P1 03) activates either. A locked
// SAM takes commands after each power-on only once a host has unlocked it (LockUnlock P1 00)
// or authenticated (AuthenticateHost). Host authentication answers in plain host mode only.
// A card authentication whose first part was answered waits for its second part: any other
// command is refused with 6883 and a second part of another length (a new first part) with
// 6700, until KillAuthentication (P1 00 all, P1 01 the card's and offline keys only), a second
// part of the right length or power-off ends it.
//
// Where the public description leaves a choice, the model takes these:
//  - SET is carried low byte first in GetKeyEntry and ChangeKeyEntry alike; key type in bits
//    3-5, keep IV bit 2, lock/unlock key bit 10 (entry 0 may always lock and unlock).
//  - AuthenticatePICC P1: bit 0 diversify with the input after the card's challenge, bit 3
//    AN10922 (else the AV1 method), bit 4 one AV1 round for DES keys, bit 7 EV2 first (AV3).
//    The key type picks the protocol: DESFire native for type 0, ISO for the DES types,
//    AES for AES-128.
//  - ActivateOfflineKey P1 bit 0 diversifies with AN10922.
//  - MAC and cipher commands collect every frame and answer at the last one; VerifyMAC takes
//    a card answer as it came (status byte first); EncipherData's P2 counts header bytes that
//    enter the checksum but stay plain.
//  - A second part refused for its length leaves the authentication waiting; a host
//    authentication between its passes is abandoned by any other command.
//  - Refusals: 6502 key number, 6503 KUC number, 6A82 key version, 6985 key class or type,
//    6986 state (not activated, nothing to MAC with), 6982 wrong MAC or change key, 901E wrong
//    final cryptogram.

#include <array>
#include <map>
#include <memory>
#include <string>

#include "sim/models/common/Model.h"
#include "sim/models/sams/Apdu.h"
#include "sim/models/sams/MifareSamCrypto.h"
#include "sim/models/sams/MifareSamHostAuth.h"
#include "sim/models/sams/MifareSamKeys.h"

namespace Sim {

class MifareSam : public Model {
 public:
  enum class Generation { AV2, AV3 };
  enum class Mode { AV1, AV2, AV3 };

  static const Bytes AtrAv2;
  static const Bytes AtrAv3;

  // A factory-fresh SAM: zero keys in every entry (DESFire native DES keys on an AV2, AES on
  // an AV3), KUC limits all bits set, not locked.
  explicit MifareSam(Generation generation = Generation::AV3);

  // What the SAM keeps through a power cycle: what saveState writes.
  struct State {
    Generation generation;
    Mode mode;
    bool activated;
    bool locked;
    Bytes uid;
    Bytes batch;
    Bytes production;  // day, month, year from 2000
    SamKeyStore keys;

    bool operator==(const State&) const = default;
    Json toJson() const;
    static State fromJson(const Json& json);
  };

  Generation generation() const { return m_state.generation; }
  Mode mode() const { return m_state.mode; }
  bool activated() const { return m_state.activated; }
  bool locked() const { return m_state.locked; }
  const Bytes& atr() const { return m_state.generation == Generation::AV2 ? AtrAv2 : AtrAv3; }
  const Bytes& uid() const { return m_state.uid; }

  // Direct access for tests that set up or inspect keys without APDUs.
  SamKeyStore& keyStore() { return m_state.keys; }
  const SamKeyStore& keyStore() const { return m_state.keys; }

  // What a personalisation leaves behind, in one step: the SAM activated in its newest mode,
  // the given entries written, the template name in KUC entries 12-15 (four characters each,
  // first in the low byte, zero-padded to 16), and locked unless `lock` is false.
  void personalise(const std::map<uint8_t, SamKeyEntry>& entries, const std::string& templateName,
                   bool lock = true);

  Json saveState() const override;
  void loadState(const Json& state) override;
  std::shared_ptr<const ModelState> state() const override;
  bool holds(const ModelState& state) const override;
  void setState(const ModelState& state) override;

 protected:
  std::optional<Bytes> respond(const Bytes& command) override;
  void powerOff() override;

 private:
  // What the SAM keeps per logical channel between commands; all volatile.
  struct Channel {
    std::optional<uint8_t> hostKeyNo;                    // authenticated host key
    Bytes av1SessionKey;                                 // after AV1-mode host authentication
    std::unique_ptr<HostAuthentication> hostAuth;        // a three-pass authentication in progress
    std::unique_ptr<Av1HostAuthentication> av1HostAuth;  // an AV1-mode one
    uint8_t pendingIns = 0;                              // the command of the pending authentication
    uint8_t lockUnlockMode = 0;
    uint8_t pendingKeyNo = 0;
    std::unique_ptr<PiccAuthentication> piccAuth;
    std::optional<SamCryptoContext> crypto;  // PICC session or offline key
    FrameChain chain;

    void dropAuthentications();
  };

  using Handler = Bytes (MifareSam::*)(Channel&, const Apdu&);

  Bytes dispatch(Channel& channel, const Apdu& apdu);
  bool allowedWhileLocked(uint8_t ins) const;
  bool allowedBeforeActivation(uint8_t ins) const;

  Bytes getVersion(Channel&, const Apdu&);
  Bytes getKeyEntry(Channel&, const Apdu&);
  Bytes getKucEntry(Channel&, const Apdu&);
  Bytes changeKeyEntry(Channel&, const Apdu&);
  Bytes changeKucEntry(Channel&, const Apdu&);
  Bytes getRandom(Channel&, const Apdu&);
  Bytes killAuthentication(Channel&, const Apdu&);
  Bytes authenticateHost(Channel&, const Apdu&);
  Bytes authenticateHostAv1(Channel&, const Apdu&);
  Bytes lockUnlock(Channel&, const Apdu&);
  Bytes threePass(Channel&, const Apdu&);
  Bytes authenticatePicc(Channel&, const Apdu&);
  Bytes generateMac(Channel&, const Apdu&);
  Bytes verifyMac(Channel&, const Apdu&);
  Bytes cipherData(Channel&, const Apdu&);
  Bytes activateOfflineKey(Channel&, const Apdu&);
  Bytes loadInitVector(Channel&, const Apdu&);
  Bytes encipherOfflineData(Channel&, const Apdu&);
  Bytes decipherOfflineData(Channel&, const Apdu&);
  Bytes changeKeyPicc(Channel&, const Apdu&);

  void finishHostAuthentication(Channel& channel);
  // The key of an entry and version for a use, or the status that refuses it.
  struct KeyChoice {
    uint16_t status = 0x9000;
    Bytes key;
    Crypto::Cipher cipher = Crypto::Cipher::Aes128;
  };
  KeyChoice chooseKey(uint8_t keyNo, uint8_t keyVer, std::optional<SamKeyClass> requiredClass) const;
  // Each authentication or activation with a key advances the usage counter it refers to.
  void countUse(uint8_t keyNo);
  // Applies the diversification asked for by the mode bits (bit 0 on, bit 3 AN10922, bit 4 one
  // AV1 round); empty when the input does not suit the key.
  std::optional<Bytes> diversify(const KeyChoice& key, uint8_t mode, const Bytes& input) const;

  State m_state;
  bool m_unlockedSincePowerOn = false;
  std::array<Channel, 4> m_channels;
};

}  // namespace Sim
