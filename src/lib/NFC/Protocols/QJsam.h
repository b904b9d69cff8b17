#pragma once
// The QJ transit SAM: the integrator's application in one ISO 7816 slot, spoken to in T=0
// TPDUs (case-4 answers fetched with GET RESPONSE). It authenticates and MACs transit cards,
// ciphers ticket data, reloads purses and carries the operator host's administration exchanges.
//
// Every command returns an ErrorCode: 0, the SAM's status word, or a link code. Multi-byte
// integers travel most significant byte first. The signatures of the virtual operations are an
// interface: the proxy of a QJ SAM in another device derives from this class.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "NFC/Common/Bytes.h"
#include "NFC/Common/Driver.h"
#include "NFC/Common/ISO7816.h"
#include "NFC/Common/Log.h"
#include "NFC/Common/SAM.h"

namespace NFC {

class QJsam : public SAM {
 public:
  using ErrorCode = uint32_t;

  static constexpr ErrorCode Success = 0;
  static constexpr ErrorCode WrongLength = 0x6700;  // the data do not fit the command: nothing sent
  // Numbers the SAM application takes as fixed-size byte fields.
  static constexpr std::size_t AmountLength = 4;
  static constexpr std::size_t ParamIdLength = 1;
  static constexpr ErrorCode BadP1P2 = 0x6A86;  // a parameter refused before anything is sent
  static constexpr ErrorCode TransmitFailed = 0xFF01;
  static constexpr ErrorCode WrongAnswerSize = 0xFF02;

  static const Bytes ExpectedATR;

  // The answer to SELECT (81 bytes); bytes 0-3 and 61-70 are not kept.
  struct SAMinfo {
    uint8_t infoByte4 = 0, infoByte5 = 0, infoByte6 = 0;
    uint8_t batchNo = 0;
    Bytes samId{};     // 8 bytes
    Bytes prodDate{};  // BCD: year (four digits), month, day
    Bytes block20{};
    uint8_t mode = 0;
    Bytes block25{}, block29{}, block33{}, block37{}, block41{}, block45{}, block49{}, block53{}, block57{};
    uint8_t infoByte71 = 0;
    Bytes block72{}, block76{};
    uint8_t infoByte80 = 0;
    Bytes aid{};  // read by getAID
  };

  // Version and production data in the form the SAM manager publishes.
  struct Version {
    Bytes uid{};
    uint8_t majorVersion = 0, minorVersion = 0;
    uint8_t prodDay = 0, prodMonth = 0;
    uint8_t prodYear = 0;  // years since 2000
    Bytes batchNo{};
    // The SAM's environment: a first byte other than zero marks a production SAM, zero a test
    // SAM. Taken from the batch byte of the selection answer.
    Bytes environment{};
    Bytes mode{};
    std::string aid;  // upper-case hex
  };

  struct SindRequest {
    uint8_t idCenter = 0, vkset = 0, trt = 0;
    Bytes idEp{};  // 8 bytes: the purse
    uint32_t ntEp = 0, mDa = 0, balEp = 0;
  };

  struct SindResponse {
    uint8_t idCenter = 0, vkset = 0, trt = 0;
    Bytes idEp{};
    uint32_t ntEp = 0, mDa = 0, balEp = 0;
    Bytes idSam{};
    uint32_t ntSam = 0, balSam = 0, sind = 0;
    uint8_t alg = 0;
  };

  struct SAMbalanceData {
    uint32_t samTransSN = 0, valueBal = 0, countBal = 0, daysBal = 0, minutesBal = 0;
  };

  // The fields an initialisation kind does not deliver keep their values.
  struct SAMinitData {
    uint8_t issuerId = 0, keyVer = 0, algoId = 0, keyType = 0, samType = 0;
    Bytes samId{};
    uint8_t authRequired = 0;
    uint32_t authMaxCnt = 0;
    Bytes sign1{};
    uint32_t transSeq = 0;
    Bytes randomNum{};
  };

  struct LoadRecord {
    uint8_t transType = 0, transSubType = 0;
    uint32_t samTransSN = 0, hostTransSN = 0;
    uint32_t valueBal = 0, countBal = 0, daysBal = 0, minutesBal = 0;
    uint32_t transValueBal = 0, transCountBal = 0, transDaysBal = 0, transMinutesBal = 0;
    Bytes date{};  // 7 bytes BCD YYYYMMDDhhmmss
    uint8_t keyVer = 0, algoId = 0;
  };

  struct SAMinitReloadData {
    uint8_t issuerId = 0, keyVer = 0, algoId = 0;
    Bytes samId{};
    uint32_t samTransSN = 0;
    uint32_t valueBal = 0, valueMaxBal = 0, countBal = 0, countMaxBal = 0;
    uint32_t daysBal = 0, daysMaxBal = 0, minutesBal = 0, minutesMaxBal = 0;
    uint8_t transSubType = 0;
    Bytes sign1{};
    LoadRecord lastLoadRec;
    Bytes slLlog{};
    Bytes random{};
  };

  struct SAMreloadReq {
    uint32_t valueBal = 0, countBal = 0, daysBal = 0, minutesBal = 0, hostTransSN = 0;
    Bytes date{};        // 7 bytes BCD
    Bytes sign2{};       // 4 bytes
    Bytes hostRandom{};  // 8 bytes
  };

  struct SAMreloadResp {
    uint8_t transType = 0, loadType = 0;
    Bytes samId{};
    uint32_t samTransSN = 0, hostTransSN = 0;
    uint32_t valueBal = 0, countBal = 0, daysBal = 0, minutesBal = 0;
    uint32_t transValueBal = 0, transCountBal = 0, transDaysBal = 0, transMinutesBal = 0;
    Bytes date{};
    uint8_t keyVer = 0, algoId = 0;
    Bytes signInd{};
    Bytes sign3{};
  };

  QJsam(std::shared_ptr<ISO7816> channel, const Bytes& atr);

  // True when the SAM tells its host serial number.
  bool check() override;
  // T=0 at Fi/Di 0x18.
  bool setDefaultPPS() override;

  virtual bool unlocked() const { return m_unlocked; }
  // Selects the integrator's application; afterwards the SAM counts as unlocked.
  virtual ErrorCode selectFile(SAMinfo& info);
  virtual ErrorCode getVersion(Version& version);
  virtual ErrorCode getIssuerKeyVersion(Bytes& out);
  virtual ErrorCode getHostSN(Bytes& out);

  // Card transactions.
  virtual ErrorCode authenticatePICCPart1(uint8_t key, const Bytes& rndB, const Bytes& divinput,
                                          uint8_t IDcenter, uint8_t VKSETissuer, Bytes& out);
  virtual ErrorCode authenticatePICCPart2(const Bytes& encRndAI);
  virtual ErrorCode initSAMforCardReload(uint8_t key, const Bytes& rndB, const Bytes& divinput,
                                         uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt, Bytes& out);
  // transCnt and balanceOrPriceAmt: 4 bytes each, most significant first.
  virtual ErrorCode debitSAMforCardReload(uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                                          const Bytes& divinput, const Bytes& transCnt,
                                          const Bytes& balanceOrPriceAmt, const Bytes& encRndAI,
                                          const Bytes& nativeCMD, Bytes& out);
  virtual ErrorCode verifyMAC(const Bytes& data);
  virtual ErrorCode generateMACforReload(const Bytes& data, Bytes& mac);
  virtual ErrorCode generateMAC(const Bytes& data, Bytes& mac);
  virtual ErrorCode getSind(const SindRequest& request, SindResponse& response);
  // 0 when the certificate is valid.
  virtual ErrorCode checkIssueCertUL48(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const Bytes& uid,
                                       const Bytes& issueDate, const Bytes& issueCert);
  virtual ErrorCode encryptDecryptData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                                       const Bytes& IDep, bool encrypt, const Bytes& encDecData, Bytes& out);
  virtual ErrorCode generateIssuerCert(uint8_t first, uint8_t second, uint8_t third, const Bytes& data,
                                       Bytes& cert);
  virtual ErrorCode encryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                                     const Bytes& uid, const Bytes& counter, const Bytes& plainData,
                                     Bytes& out);
  virtual ErrorCode decryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const Bytes& uid,
                                     const Bytes& counter, const Bytes& encData, Bytes& out);
  // passPrice and remainValue: 4 bytes each, most significant first.
  virtual ErrorCode encryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                                      const Bytes& uid, const Bytes& passPrice, const Bytes& remainValue,
                                      const Bytes& plainData, Bytes& out);
  virtual ErrorCode decryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const Bytes& uid,
                                      const Bytes& counter, const Bytes& encData, Bytes& out);
  // Appends to `plain` / `cipher`; callers pass empty vectors.
  virtual ErrorCode decipherData(const Bytes& cipher, Bytes& plain, uint32_t plainSize);
  virtual ErrorCode encipherData(const Bytes& plain, Bytes& cipher, uint8_t offset);

  // Administration: each pairs an initialising command, whose answer goes to the operator's
  // host, with a second one carrying the host's answer back.
  virtual ErrorCode initializeSAM(uint8_t kind, SAMinitData& data);
  // `out` is not written.
  virtual ErrorCode addUpdateKeySet(bool add, bool issuerKey, uint8_t issuerId, const Bytes& samId,
                                    uint8_t algoId, uint8_t samType, uint8_t keyVer, uint8_t keyType,
                                    uint8_t keyNum, const Bytes& keyData, Bytes& out);
  // paramId: 1 byte.
  virtual ErrorCode updateParameter(const Bytes& samId, uint8_t samType, const Bytes& paramId,
                                    const Bytes& paramValue, const Bytes& hostRandom, const Bytes& hostSN,
                                    const Bytes& sign2, Bytes& out);
  virtual ErrorCode initReloadSAM(bool load, uint8_t loadType, SAMinitReloadData& data);
  virtual ErrorCode reloadSAM(bool load, uint8_t loadType, const SAMreloadReq& request,
                              SAMreloadResp& response);
  virtual ErrorCode updateIssuer(const Bytes& samId, uint8_t issuerId, const Bytes& sign2, Bytes& out);
  virtual ErrorCode onlineAuth(const Bytes& samId, const Bytes& hostRandom, const Bytes& sign2, Bytes& out);

  // The five balances, in order; the first failure ends the query with the fields before it filled.
  virtual ErrorCode getSAMbalance(SAMbalanceData& balance);

  // "(9153) Pass in use": the code in lower-case hex, at least four digits, and its text.
  static std::string errorToStr(ErrorCode code);
  // The text of a code this SAM's last operation gave: errorToStr, and for a SAM of another
  // device what became of the request as well.
  virtual std::string errorText(ErrorCode code) const { return errorToStr(code); }
  // The text alone, without the code in front; nullptr for a code it does not know.
  static const char* errorMeaning(ErrorCode code);

  ErrorCode getAID(Bytes& out);
  // GET DATA 00 CA p1 p2 le, repeated once with the length a 6Cxx answer names.
  ErrorCode getData(uint8_t p1, uint8_t p2, uint8_t le, Bytes& out);

  // P2 of the card reload commands and of the Ultralight ticket commands for a transaction
  // type; 0xFF where the type has none.
  static uint8_t getP2transType(uint8_t trt);
  static uint8_t getP2transTypeUL(uint8_t trt);

 private:
  // One T=0 command: P3 is the data length for a command with data, else the answer length.
  struct Command {
    uint8_t cla = 0x80;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    std::size_t p3 = 0;
    Bytes data{};
    Log::Secrets secrets{};
  };
  // A proprietary command whose P3 is the length of its data.
  static Command withData(uint8_t ins, uint8_t p1, uint8_t p2, Bytes data);
  // A proprietary command with the P3 the SAM application fixes; data of another length are
  // refused before anything is sent.
  static Command withData(uint8_t ins, uint8_t p1, uint8_t p2, Bytes data, std::size_t p3);
  // The opening step of a card authentication: the card's cryptogram goes to the SAM and the
  // SAM's token for the card comes back. The trace keeps the key references in front and hides
  // the rest.
  static Command hidingAuthentication(Command command);

  // `statusDecides` false: only the answer's length will count (GET RESPONSE).
  ErrorCode exchange(const Command& command, Bytes& answer, int& sw, bool statusDecides = true);
  // 9000 without answer data.
  ErrorCode expectOk(const Command& command);
  // 9000 with exactly the answer length P3 names (0 names 256).
  ErrorCode expectData(const Command& command, Bytes& out);
  // As expectData, repeating the command once with the length a 6Cxx answer names.
  ErrorCode expectDataAdjustingLength(Command command, Bytes& out);
  // 61xx naming exactly `length` bytes, which GET RESPONSE then must deliver.
  ErrorCode expectResponse(const Command& command, std::size_t length, Bytes& out);
  // 61xx for any xx.
  ErrorCode expectAnyResponse(const Command& command, Bytes& out);
  // `hide`: what the trace hides of the answer, which the command's own mask names.
  ErrorCode getResponse(std::size_t length, Bytes& out, const Log::Mask& hide = {});
  // The T-pass and the T-value decryption differ only in their INS.
  ErrorCode decryptTicketData(uint8_t ins, uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer,
                              const Bytes& uid, const Bytes& counter, const Bytes& encData, Bytes& out);

  // Operations that only a SAM in a slot can do refuse at once without one, before they
  // look at their arguments.
  bool hasSlot() const { return m_iso7816 != nullptr; }

  // Set by the SAM's own thread; read by any (the description a front end publishes).
  std::atomic<bool> m_unlocked{false};
};

}  // namespace NFC
