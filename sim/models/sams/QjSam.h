#pragma once
// The QJ transit SAM: an ISO 7816-3 T=0 card (ATR 3B 72 18 00 00 AA DD) carrying the
// integrator's application. Case-4 commands answer 61xx and hand their data out through
// GET RESPONSE (00 C0 00 00 xx); a case-2 command or GET RESPONSE with the wrong length is
// answered 6Cxx with the right one. The cipher and MAC commands DD/ED come as whole APDUs.
//
// The application's real cryptography is not public; this model uses one consistent scheme:
//  - card keys: a 16-byte two-key DES key per card key number, derived from the SAM's AES-128
//    card master key of that number as AES-CMAC(master, 01 || IDcenter || VKSETissuer ||
//    divinput), the 16 bytes taken as they are (cardKey()). Card authentication is DESFire ISO
//    authentication with that key; its session MACs (generateMAC, generateMACforReload,
//    verifyMAC) and ciphers (ED, DD) are DESFire EV1 secure messaging (CMAC, CRC32, IV chained);
//    key numbers listed in aesCards use the key as an AES key and DESFire EV1 AES authentication;
//  - the reload debit answer (52 bytes): IDcenter, VKSET, trt, algorithm, SAM id (8), SAM
//    transaction number, SAM balance, transCnt, amount, 11 reserved zero bytes, the top-up
//    signature (4, at L-13), the native command's MAC (8, at L-9) and the algorithm again;
//  - ticket and purse data: AES-128 under keys derived from the key reference's AES key
//    (ticketKey()); signatures (sign1, sind, certificates) are leading bytes of AES-CMACs under
//    the SAM's signing key; the host signs its half of an administration exchange with
//    hostSignature(): AES-CMAC under the host key over the SAM's random number and the data.

#include <map>
#include <set>

#include "sim/models/common/Model.h"
#include "sim/models/sams/Apdu.h"
#include "sim/models/sams/MifareSamCrypto.h"

namespace Sim {

struct QjSamKeys {
  std::map<uint8_t, Bytes> cardMaster;  // AES-128, per card key number (P1 of 0A / 52)
  // Card key numbers whose card keys are AES-128 (the same 16 bytes): the card sends a
  // 16-byte challenge and the session MACs are AES CMACs.
  std::set<uint8_t> aesCards;
  std::map<uint8_t, Bytes> ticket;      // AES-128, per key reference (IDkey)
  Bytes host = Bytes(16, 0x00);         // shared with the operator's host system
  Bytes sign = Bytes(16, 0x00);         // the SAM's own signing key
};

struct QjSamBalances {
  uint32_t samTransSN = 0;
  uint32_t valueBal = 0, valueMaxBal = 1000000;
  uint32_t countBal = 0, countMaxBal = 1000;
  uint32_t daysBal = 0, daysMaxBal = 3650;
  uint32_t minutesBal = 0, minutesMaxBal = 525600;
};

class QjSam : public Model {
 public:
  static const Bytes Atr;
  static const Bytes DefaultAid;  // A0 00 00 06 93 01 03 00 01 03

  QjSam();

  const Bytes& atr() const { return Atr; }
  QjSamKeys& keys() { return m_keys; }
  QjSamBalances& balances() { return m_balances; }
  const Bytes& samId() const { return m_samId; }
  bool selected() const { return m_selected; }
  // How many bytes the SAM answers to an 8-byte password derivation (E4 with 8 data bytes):
  // application versions differ, 8 or 16.
  void setDerivationAnswerLength(size_t length) { m_derivationAnswerLength = length; }

  // The card key the model expects a card to hold (see the scheme above).
  static Bytes cardKey(const Bytes& master, uint8_t idCenter, uint8_t vkset, const Bytes& divInput);
  // The AES key of a key reference for one card or purse: CMAC(key, label || IDcenter || VKSET || id).
  static Bytes ticketKey(const Bytes& key, uint8_t label, uint8_t idCenter, uint8_t vkset, const Bytes& id);
  // The first four bytes of AES-CMAC(hostKey, samRandom || data): what the host sends as sign2.
  static Bytes hostSignature(const Bytes& hostKey, const Bytes& samRandom, const Bytes& data);

  Json saveState() const override;
  void loadState(const Json& state) override;

 protected:
  std::optional<Bytes> respond(const Bytes& command) override;
  void powerOff() override;

 private:
  // A command's outcome before the T=0 rules shape it: case-4 data go out through 61xx.
  struct Outcome {
    uint16_t status = 0x9000;
    Bytes data;
    bool viaGetResponse = false;
  };
  static Outcome fail(uint16_t status) { return Outcome{status, {}, false}; }
  static Outcome direct(Bytes data) { return Outcome{0x9000, std::move(data), false}; }
  static Outcome later(Bytes data) { return Outcome{0x9000, std::move(data), true}; }

  struct Tpdu {
    uint8_t cla, ins, p1, p2, p3;
    Bytes data;
  };
  using Handler = Outcome (QjSam::*)(const Tpdu&);

  std::optional<Bytes> respondApdu(const Apdu& apdu);
  Outcome dispatch(const Tpdu& tpdu);

  Outcome getData(const Tpdu&);
  Outcome select(const Tpdu&);
  Outcome issuerKeyVersion(const Tpdu&);
  Outcome authenticatePicc(const Tpdu&);
  Outcome initForCardReload(const Tpdu&);
  Outcome debitForCardReload(const Tpdu&);
  Outcome verifyMac(const Tpdu&);
  Outcome generateMac(const Tpdu&);
  Outcome getSind(const Tpdu&);
  Outcome checkIssueCert(const Tpdu&);
  Outcome encryptDecrypt(const Tpdu&);
  Outcome issuerCert(const Tpdu&);
  Outcome encryptTpass(const Tpdu&);
  Outcome decryptTicket(const Tpdu&);
  Outcome encryptTvalue(const Tpdu&);
  Outcome samBalance(const Tpdu&);
  Outcome initializeSam(const Tpdu&);
  Outcome addUpdateKeySet(const Tpdu&);
  Outcome updateParameter(const Tpdu&);
  Outcome initReload(const Tpdu&);
  Outcome reload(const Tpdu&);
  Outcome updateIssuer(const Tpdu&);
  Outcome onlineAuth(const Tpdu&);

  Outcome startCardAuthentication(const Tpdu& tpdu);
  std::optional<Bytes> ticketKeyFor(uint8_t idKey, uint8_t label, uint8_t idCenter, uint8_t vkset,
                                    const Bytes& id) const;
  Bytes sign(const Bytes& data, size_t length) const;
  Bytes infoRecord() const;
  // The SAM's random number for an administration exchange, and which exchange it opened.
  Bytes openExchange(uint8_t kind);
  bool hostSigned(uint8_t kind, const Bytes& signedData, const Bytes& sign2) const;
  Bytes lastLoadRecord() const;

  Bytes m_samId;
  Bytes m_aid;
  uint8_t m_majorVersion = 1;
  uint8_t m_minorVersion = 3;
  Bytes m_hostSn;
  uint8_t m_batchNo = 1;
  Bytes m_prodDate;  // BCD YYYY MM DD
  uint8_t m_mode = 1;
  uint8_t m_issuerId = 1;
  uint8_t m_keyVer = 1;
  uint8_t m_algoId = 1;
  uint8_t m_keyType = 1;
  uint8_t m_samType = 1;
  uint32_t m_transSeq = 0;
  uint32_t m_samPurseSN = 0;
  QjSamKeys m_keys;
  QjSamBalances m_balances;
  Bytes m_lastLoad;  // the last load record, 51 bytes; non-volatile state ends here
  size_t m_derivationAnswerLength = 8;  // a setting of the model, not of the chip's state

  // Volatile.
  bool m_selected = false;
  Bytes m_pendingResponse;
  std::optional<PiccAuthentication> m_cardAuth;
  std::optional<SamCryptoContext> m_session;
  FrameChain m_cipherChain;
  uint8_t m_reloadTrt = 0;
  bool m_reloadPending = false;
  uint8_t m_exchangeKind = 0;  // the open administration exchange (initializeSAM kind, 0x34/0xB4 reload)
  Bytes m_exchangeRandom;
};

}  // namespace Sim
