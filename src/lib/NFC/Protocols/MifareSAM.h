#pragma once
// An NXP MIFARE SAM AV2 or AV3 (also in AV1 compatibility mode) in one ISO 7816 slot. Every
// operation is one command, or a short fixed sequence of commands, and returns 0, the SAM's
// status word or one of the link codes 0xFF01-0xFF08.
//
// The remote-SAM proxy derives from this class and overrides the virtual operations, so their
// signatures are an interface.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "NFC/Common/Bytes.h"
#include "NFC/Common/ISO7816.h"
#include "NFC/Common/Log.h"
#include "NFC/Common/SAM.h"

namespace NFC {

class MifareSAM : public SAM {
 public:
  using ErrorCode = uint32_t;

  // Codes of the link, in the same space as the SAM's status words. This class produces
  // TransmitFailed, WrongResponseSize and RndAMismatch; the others belong to the SAM manager.
  enum LinkCode : ErrorCode {
    TransmitFailed = 0xFF01,
    WrongResponseSize = 0xFF02,
    NoCard = 0xFF03,
    PowerFailed = 0xFF04,
    PPSFailed = 0xFF05,
    CommSettingsFailed = 0xFF06,
    UnexpectedATR = 0xFF07,
    RndAMismatch = 0xFF08,
  };

  static const Bytes ExpectedATR_AV2;
  static const Bytes ExpectedATR_AV3;

  struct KeyEntry {
    uint8_t verA = 0;
    uint8_t verB = 0;
    uint8_t verC = 0;
    uint32_t dfAID = 0;  // low 24 bits, first byte on the wire in bits 16-23
    uint8_t dfKeyNo = 0;
    uint8_t keyNoCEK = 0;
    uint8_t keyVCEK = 0;
    uint8_t refNoKUC = 0;
    // Both SET bytes as the SAM carries them, the first in bits 8-15: the key type is in bits
    // 11-13. Read and written in this one order, so an entry read and written back reaches
    // the SAM unchanged.
    uint16_t SET = 0;
    uint8_t extSET = 0;
    Bytes keyA;  // key values are only ever written, never read from a SAM
    Bytes keyB;
    Bytes keyC;

    // Text of extSET bits 0-2.
    std::string keyClass() const;
    // Text of SET bits 11-13.
    std::string keyType() const;
  };

  struct KUCEntry {
    uint32_t limit = 0;
    uint8_t keyNoCKUC = 0;
    uint8_t keyVCKUC = 0;
    uint32_t curVal = 0;
  };

  struct Version {
    uint8_t hwVendorID = 0, hwType = 0, hwSubType = 0, hwMajorVersion = 0, hwMinorVersion = 0,
            hwStorageSize = 0, hwProtocol = 0;
    uint8_t swVendorID = 0, swType = 0, swSubType = 0, swMajorVersion = 0, swMinorVersion = 0,
            swStorageSize = 0, swProtocol = 0;
    Bytes uid;                                         // 7 bytes
    Bytes batchNo;                                     // 5 bytes
    uint8_t prodDay = 0, prodMonth = 0, prodYear = 0;  // year counted from 2000
    uint8_t cryptoSettings = 0;
    uint8_t mode = 0;  // 0xA3 AV3, 0xA2 AV2, anything else AV1
  };

  MifareSAM(std::shared_ptr<ISO7816> channel, const Bytes& atr);

  // NFC::SAM
  bool check() override;
  bool setDefaultPPS() override;

  virtual bool unlocked() const { return m_unlocked; }
  virtual ErrorCode getKeyEntry(int keyNo, KeyEntry& entry);
  virtual ErrorCode getKUCEntry(int refNoKUC, KUCEntry& entry);
  // AV2/AV3 mode, under the current host authentication. The three keys must add up to 48
  // bytes (16 each, or two of 24).
  virtual ErrorCode changeKeyEntry(int keyNo, const KeyEntry& entry);
  virtual ErrorCode changeKeyEntryAV1Mode(int keyNo, const KeyEntry& entry, const Bytes& sessionKey);
  virtual ErrorCode getVersion(Version& version);
  virtual ErrorCode getRandom(int& value);
  // activate: switch to the newer mode (P1 3); else lock (P1 1) or unlock (P1 0).
  virtual ErrorCode lockUnlock(const Bytes& key, uint8_t keyNo, uint8_t keyVer, bool activate, bool lock);
  virtual ErrorCode authenticateHost(const Bytes& key, uint8_t keyNo, uint8_t keyVer);
  virtual ErrorCode authenticateHostAV1mode(const Bytes& key, uint8_t keyNo, uint8_t keyVer,
                                            Bytes& sessionKey);
  virtual ErrorCode activateOfflineKey(uint8_t keyNo, uint8_t keyVer, const Bytes& divInput);
  virtual ErrorCode loadInitVector(const Bytes& iv);
  virtual ErrorCode killAuthentication();
  // KillAuthentication of the card's authentication only (and any offline key): the host's
  // stays, so a SAM unlocked for other users stays unlocked.
  virtual ErrorCode killPiccAuthentication();
  // rndB: the card's enciphered challenge; out: the cryptogram for the card (90AF expected).
  virtual ErrorCode authenticatePICCPart1(uint8_t keyNo, uint8_t authMode, const Bytes& rndB,
                                          const Bytes& divInput, Bytes& out, uint8_t keyVer);
  virtual ErrorCode authenticatePICCPart2(const Bytes& encRndA);
  virtual ErrorCode generateMAC(const Bytes& data, Bytes& mac, uint8_t size);
  // dataWithMac: the data followed by the MAC (its last `size` bytes, 8 when size is 0).
  virtual ErrorCode verifyMAC(const Bytes& dataWithMac, uint8_t size);
  // Both append the SAM's answers to the output; pass an empty vector.
  virtual ErrorCode decipherData(const Bytes& cipher, Bytes& plain, unsigned plainSize);
  virtual ErrorCode encipherData(const Bytes& plain, Bytes& cipher, int offset);
  // Removes the 0x80 padding of encipherOfflineData from the plaintext.
  virtual ErrorCode decipherOfflineData(const Bytes& cipher, Bytes& plain);
  virtual ErrorCode encipherOfflineData(const Bytes& plain, Bytes& cipher);
  virtual ErrorCode changeKeyPICC(uint8_t keyCompMethod, uint8_t desKeyNum, bool isMasterKey,
                                  uint8_t keyNumCur, uint8_t keyVerCur, uint8_t keyNumNew, uint8_t keyVerNew,
                                  const Bytes& divInput, Bytes& cryptogram);
  virtual ErrorCode changeKUCEntry(int refNoKUC, const KUCEntry& entry);
  virtual ErrorCode changeKUCEntry(int refNoKUC, const Bytes& data);
  // Offline decipherment that keeps every byte: for fixed-length cryptograms (the card's
  // challenge and answer of an authentication), whose plaintext may well end in 0x80 or 0x00.
  // Neither the cryptogram nor the plaintext reaches the trace, nor do encipherOfflineData's.
  virtual ErrorCode decipherOfflineDataRaw(const Bytes& cipher, Bytes& plain);

  // GenerateMAC of a MAC that is a key (the EV2 session keys, CMACs of the session vectors):
  // neither the input, made of the authentication's random numbers, nor the key reaches the
  // trace. Virtual, so that a proxy of a SAM in another device can forward it.
  virtual ErrorCode generateKeyMAC(const Bytes& data, Bytes& key, uint8_t size);

  // "(6a82) Key Version not found." and the like.
  static std::string errorToStr(ErrorCode code);
  // The text of a code this SAM's last operation gave: errorToStr, and for a SAM of another
  // device what became of the request as well.
  virtual std::string errorText(ErrorCode code) const { return errorToStr(code); }

  // One pass each of the host authentications and of LockUnlock.
  ErrorCode authenticateHostPart1(uint8_t keyNo, uint8_t keyVer, Bytes& rnd2);
  ErrorCode authenticateHostPart2(const Bytes& mac1, const Bytes& rnd1, Bytes& encRndB);
  ErrorCode authenticateHostPart3(const Bytes& encHost, Bytes& encRndA);
  ErrorCode authenticateHostPart1AV1mode(uint8_t keyNo, uint8_t keyVer, Bytes& encRndB);
  ErrorCode authenticateHostPart2AV1mode(const Bytes& encHost, Bytes& encRndA);
  ErrorCode lockUnlockPart1(uint8_t mode, uint8_t keyNo, uint8_t keyVer, Bytes& rnd2);
  ErrorCode lockUnlockPart2(const Bytes& mac1, const Bytes& rnd1, Bytes& encRndB);
  ErrorCode lockUnlockPart3(const Bytes& encHost, Bytes& encRndA);

  // Kxe from the MAC challenges: one block for a 16-byte key, two for a 24-byte one. Empty
  // when the key cannot encipher.
  static Bytes generateSessionKey(const Bytes& key, const Bytes& rnd1, const Bytes& rnd2);
  static Bytes generateSessionKeyAV1mode(const Bytes& key, const Bytes& rndA, const Bytes& rndB);
  // RndA followed by RndB rotated left by 2, enciphered under Kxe.
  static Bytes calculateEncHost(const Bytes& kxe, const Bytes& encRndB, const Bytes& rndA);
  // The SAM's final cryptogram deciphered and rotated right by 2.
  static Bytes calculateRndA(const Bytes& kxe, const Bytes& encRndA);
  // Host-authentication MAC: the message zero-padded to 16 bytes, AES-CMAC with a key of any
  // AES length, bytes 1, 3, ..., 15. Empty for a key AES cannot take.
  static Bytes MACt(const Bytes& message, const Bytes& key);
  static Bytes XOR(const Bytes& a, const Bytes& b, size_t n);
  static void rotateLeft(Bytes& bytes, size_t n);
  static void rotateRight(Bytes& bytes, size_t n);
  static uint16_t crc16(const Bytes& bytes);
  static bool isSingleDESKey(const Bytes& key);

 private:
  struct Command {
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    Bytes data;
    bool sendLe = false;
    uint16_t le = 0;  // with sendLe: 0 asks for an answer of any length
    Log::Secrets secrets{};
    // Taken by a SAM that waits for the second part of a card authentication (that part, and
    // KillAuthentication); the SAM refuses any other command until the authentication ends.
    bool midAuthentication = false;
  };

  // The status word, or TransmitFailed when no exchange took place. Commands left unfinished
  // are ended first (unless the command is taken mid-authentication).
  ErrorCode transmit(const Command& command, Bytes* answer = nullptr);
  ErrorCode exchange(const Command& command, Bytes* answer);
  // Ends a chain broken off and a card authentication left open: 0, or the code of the
  // exchange that failed (then nothing else is sent).
  ErrorCode endUnfinishedCommands();
  // After a chained command that failed: one command the SAM refuses, so it drops the chain.
  ErrorCode endBrokenChain();
  // A chained command (MAC, cipher), once unfinished commands have ended.
  template <typename Call>
  ErrorCode chained(Call call);
  // 0 for 9000, otherwise as transmit.
  ErrorCode run(const Command& command, Bytes* answer = nullptr);

  // The second and third passes shared by AuthenticateHost and LockUnlock; the MAC input is
  // Rnd2 followed by macTail.
  ErrorCode finishThreePass(uint8_t ins, const Bytes& key, const Bytes& rnd2, const Bytes& macTail);
  ErrorCode challengePass(uint8_t ins, uint8_t p1, const Bytes& data, Bytes& rnd2);
  ErrorCode macPass(uint8_t ins, const Bytes& mac1, const Bytes& rnd1, Bytes& encRndB);
  ErrorCode cryptogramPass(uint8_t ins, const Bytes& encHost, Bytes& encRndA);

  // Set by the SAM's own thread; read by any (the description a front end publishes).
  std::atomic<bool> m_unlocked{false};
  // From a first part the SAM may have answered (a lost answer included) until the second
  // part succeeds or a kill does: a broken-off card authentication leaves the SAM waiting.
  std::atomic<bool> m_piccAuthenticationOpen{false};
  // After a chained command that failed: the SAM may still be collecting its frames.
  std::atomic<bool> m_chainOpen{false};
};

}  // namespace NFC
