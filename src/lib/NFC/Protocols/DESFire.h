#pragma once
// MIFARE DESFire EV1 native commands over the tag's ISO 14443-4 channel. Every command passes
// through the secure channel the last authentication chose (DESFireSecureChannel.h). After an
// authentication through a SAM the keys stay there, and the SAM protects command data: the
// MIFARE SAM first, then the QJ SAM. A software authentication with a key in clear (with no
// SAM, the development mode's fallback key) keeps its session key here and runs the card's
// CMAC session, which protects MACed and enciphered data itself.
//
// Every operation returns an Error: 0, the card's status byte, or one of this layer's codes.
// The order of the virtual operations is an interface (the EV2 object derives from this one):
// append new ones at the end.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "NFC/Common/Tag.h"
#include "NFC/Protocols/DESFireSecureChannel.h"
#include "NFC/Protocols/MifareSAM.h"
#include "NFC/Protocols/QJsam.h"

namespace NFC {

class DESFire : public Tag {
 public:
  using Error = uint16_t;

  static constexpr Error Success = 0x00;
  static constexpr Error NoChanges = 0x0C;
  static constexpr Error AuthenticationError = 0xAE;
  static constexpr Error AdditionalFrame = 0xAF;
  // Protection was asked for, but no SAM and no session can give it: nothing was sent or
  // returned unprotected in its place.
  static constexpr Error NoSecureChannel = 0xFFF8;
  // The card kept announcing further frames beyond any file's size.
  static constexpr Error TooManyFrames = 0xFFF9;
  static constexpr Error RndAMismatch = 0xFFFA;
  static constexpr Error MacMismatch = 0xFFFB;
  static constexpr Error SamError = 0xFFFC;
  static constexpr Error Timeout = 0xFFFD;
  static constexpr Error InvalidResponseSize = 0xFFFE;
  static constexpr Error UnknownError = 0xFFFF;

  // The file communication setting byte.
  enum FileCommSet : uint8_t { Plain = 0, MACed = 1, Enciphered = 3 };

  struct KeySettings1 {
    uint8_t allowChangeMasterKey = 0;
    uint8_t freeDirectoryList = 0;
    uint8_t freeCreateDelete = 0;
    uint8_t configurationChangeable = 0;
    uint8_t changeKeyAccessRights = 0;  // 0 to 15

    uint8_t toByte() const;
    static KeySettings1 fromByte(uint8_t byte);
  };

  // The number of keys in bits 3-0, the keys' cipher in bits 7-6, sent and read as one byte.
  struct KeySettings2 {
    static constexpr uint8_t KeyCount = 0x0F;
    static constexpr uint8_t ThreeKeyTdesKeys = 0x40;
    static constexpr uint8_t AesKeys = 0x80;

    uint8_t numberOfKeys = 0;  // as the card reports it, key type bits included
  };

  // Fields a file type does not use keep what the caller put there.
  struct FileSettings {
    int fileType = 0;
    int commSet = 0;
    uint16_t accessRights = 0;
    uint32_t size = 0;                // data/backup: file size; value: lower limit; record: record size
    uint32_t upperLimit = 0;          // value: upper limit; record: maximum number of records
    uint32_t limitedCreditValue = 0;  // value: limited credit value; record: current number of records
    bool limitedCreditEnabled = false;
  };

  struct Version {
    struct Block {
      uint8_t vendor = 0, type = 0, subType = 0, majorVersion = 0, minorVersion = 0, storageSize = 0,
              protocol = 0;
    };
    Block hardware;
    Block software;
    Bytes uid;
    Bytes batchNo;
    uint8_t productionWeek = 0;  // BCD
    uint8_t productionYear = 0;  // BCD

    std::string toString() const;
  };

  // Longest command frame the card takes; longer ones continue in AF frames.
  static constexpr size_t MaxFrame = 60;
  // Bound on answer frames of one command: more than the largest file needs in 59-byte frames.
  static constexpr size_t MaxAnswerFrames = 1024;

  DESFire(std::shared_ptr<ISO14443> iso14443, const Bytes& uid, const Bytes& ats);
  // Wipes the software session key.
  ~DESFire() override;

  void assignMifareSAM(std::shared_ptr<MifareSAM> sam) { m_sam = std::move(sam); }
  void assignQJsam(std::shared_ptr<QJsam> sam) { m_qjSam = std::move(sam); }
  std::shared_ptr<MifareSAM> sam() const { return m_sam; }
  void setSamError(MifareSAM::ErrorCode code) { m_samError = code; }

  // The key that authentication falls back to when no SAM is attached, process-wide. The
  // factory default of the card (16 zero bytes) until configured otherwise.
  static void setFallbackKey(const Bytes& key);
  static Bytes fallbackKey();

  std::string errorstr(Error error) const;
  // The frames handed to the card so far: a command that failed without moving it (at a SAM
  // step before its frames) never reached the card.
  uint64_t framesSent() const { return m_framesSent; }
  // The answer check of every command: 0xFFFD without an exchange, 0xFFFE for an empty answer
  // or one of 2 to minLength-1 bytes, 0xFFFF for a first byte no card sends as its status, else
  // the status byte.
  static Error checkResponse(bool exchanged, const Bytes& answer, size_t minLength);

  // Authentication and key changes.
  virtual Error authenticate(uint8_t keyNo, uint8_t samKeyNo, uint8_t authMode, bool diversify,
                             uint8_t samKeyVersion);
  virtual Error authForReload(uint8_t keyNo, uint8_t samKeyNo, uint8_t keyVersion, const Bytes& cardId,
                              uint8_t transType, uint32_t transSN, uint32_t amount, const Bytes& command,
                              Bytes& answer);
  virtual Error authenticate(uint8_t keyNo, const Bytes& key);

  // Files.
  virtual Error getFileSettings(uint8_t fileNo, FileSettings& settings);
  virtual Error setFileSettings(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights);
  virtual Error createDataFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights, uint32_t size);
  virtual Error createBackupFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights, uint32_t size);
  virtual Error createValueFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                uint32_t lowerLimit, uint32_t upperLimit, uint32_t value,
                                bool limitedCreditEnabled, bool freeGetValue);
  virtual Error createLinearRecordFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                       uint32_t recordSize, uint32_t maxRecords);
  virtual Error createCyclicRecordFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                       uint32_t recordSize, uint32_t maxRecords);
  virtual Error deleteFile(uint8_t fileNo);
  // Appends to `data`; with `enciphered` the gathered data are deciphered through the SAM.
  virtual Error readData(uint8_t fileNo, uint32_t offset, uint32_t length, Bytes& data, bool enciphered);
  virtual Error writeData(uint8_t fileNo, uint32_t offset, const Bytes& data, bool encipher, bool mac,
                          const Bytes& givenMac);
  virtual Error getValue(uint8_t fileNo, uint32_t& value, bool enciphered);
  virtual Error credit(uint8_t fileNo, uint32_t value, bool encipher, bool mac, bool reload,
                       const Bytes& givenMac);
  virtual Error debit(uint8_t fileNo, uint32_t value, bool encipher, bool mac, bool reload,
                      const Bytes& givenMac);
  virtual Error limitedCredit(uint8_t fileNo, uint32_t value);
  virtual Error writeRecord(uint8_t fileNo, uint32_t offset, const Bytes& data, bool encipher, bool mac);
  virtual Error readRecords(uint8_t fileNo, uint32_t firstRecord, uint32_t numberOfRecords,
                            uint32_t plainLength, Bytes& data, bool enciphered);
  virtual Error clearRecordFile(uint8_t fileNo);
  virtual Error commitTransaction();
  virtual Error abortTransaction();
  virtual Error changeKeyPICC(uint8_t keyCompMethod, uint8_t desKeyNum, bool isMasterKey, uint8_t keyNumCur,
                              uint8_t keyVerCur, uint8_t keyNumNew, uint8_t keyVerNew);

  // Card and applications.
  Error format();
  Error selectApplication(uint32_t aid);
  Error createApplication(uint32_t aid, const KeySettings1& keySettings1, const KeySettings2& keySettings2);
  Error deleteApplication(uint32_t aid);
  Error getApplicationIDs(std::vector<uint32_t>& list);
  Error getFileIDs(Bytes& list);
  Error getKeySettings(KeySettings1& keySettings1, KeySettings2& keySettings2);
  Error getVersion(Version& version);
  Error freeMem(uint32_t& bytes);
  Error getCardUID(Bytes& uid);

  // The authentication paths behind authenticate().
  Error authenticate_MifareSAM(uint8_t keyNo, uint8_t samKeyNo, uint8_t authMode, bool diversify,
                               uint8_t samKeyVersion);
  Error authenticate_QJsam(uint8_t keyNo, uint8_t samKeyNo);
  // AES authentication whose cryptography the caller does (through a SAM).
  Error authenticateAESPart1(uint8_t keyNo, Bytes& rndBEnc);
  Error authenticateAESPart2(const Bytes& token, Bytes& rndAEnc);
  static Bytes generateSessionKey(const Bytes& key, const Bytes& rndA, const Bytes& rndB);
  // Data, their CRC-32 over header and data, zero padding, enciphered under the software
  // session key; unchanged without one. `tail` goes between the CRC and the padding.
  Bytes encodeDataEV1Full(const Bytes& data, const Bytes& header, const Bytes& tail = {}) const;

  // Key changes under the software session key, or enciphered under the EV2 session's
  // encryption key (an AES key then carries `keyVersion`). Changing a key other than the
  // authenticated one also carries the CRC-32 of the new key, as the card requires.
  Error changeKey(uint8_t keyNo, const Bytes& newKey, const Bytes& oldKey, uint8_t keyVersion = 0);
  Error changeKeyCrypto(uint8_t keyNo, const Bytes& cryptogram);
  Error changeKeySettings(const KeySettings1& keySettings1);

  // The QJ SAM's reload, balance and counter (DESFireQJReload); UnknownError without a QJ SAM.
  Error reload_QJcard(uint8_t keyNo, uint8_t samKeyNo, uint8_t keyVersion, const Bytes& cardId,
                      uint8_t transType, uint32_t transSN, uint32_t amount, const Bytes& command,
                      Bytes& answer);
  Error getSAMbalance(uint32_t& transactionNo, uint32_t& countBalance, uint32_t& daysBalance,
                      uint32_t& minutesBalance, uint32_t& valueBalance);
  Error increaseQJcardCounter();

 protected:
  friend class DESFireQJReload;

  // The first pass of a card authentication: AF and a challenge of at least 8 bytes. A
  // success status there carries no challenge: the card has authenticated nothing.
  static Error challengeStatus(bool exchanged, const Bytes& answer);
  // The second pass: status 00 or AF and a cryptogram of at least 8 bytes.
  static Error cryptogramStatus(bool exchanged, const Bytes& answer);

  using Exchange = desfire::Exchange;

  // One command through the channel of the session: the frame goes out in pieces of at most
  // 60 bytes (each later one AF and 59 bytes), answers are followed over AF frames, and their
  // data bytes are appended to `data` as they arrive (an error in a later frame leaves the
  // earlier data there). The result is the final status, or a code of this layer. When the
  // card has left the session, so does this side.
  Error command(const Bytes& frame, Bytes& data, const Exchange& exchange);
  Error command(const Bytes& frame, Bytes& data) { return command(frame, data, Exchange{}); }
  Error command(const Bytes& frame);
  // The same without any secure messaging.
  Error plainCommand(const Bytes& frame, Bytes& data, const Exchange& exchange);
  // A single exchange, for the steps of the authentications.
  bool transmit(const Bytes& frame, Bytes& answer, const Log::Secrets& secrets = {});
  // The card leaves any session at a new selection or authentication.
  void endSession();
  // The channel a successful authentication has agreed on with the card.
  void openChannel(std::unique_ptr<desfire::SecureChannel> channel) { m_channel = std::move(channel); }
  template <typename Channel>
  Channel* channelOf() const {
    return dynamic_cast<Channel*>(m_channel.get());
  }
  // A new authentication also drops the software session key.
  void beginAuthentication();
  // The data a MAC covers: after the native (0A) authentication only the data, in the ISO and
  // AES sessions the command and its header as well.
  Bytes macCovered(const Bytes& header, const Bytes& data) const;

  // Runs the operation on whichever SAM is attached; NoSecureChannel when there is none.
  template <typename OnMifareSam, typename OnQJsam>
  Error throughSam(OnMifareSam onMifareSam, OnQJsam onQJsam);
  // SAM protection of command data: 0, SamError, or NoSecureChannel without a SAM.
  Error encipherData(Bytes& data, uint8_t offset);
  // Cipher text longer than one SAM frame goes to the SAM as DecipherData frames chained with
  // P1 AF, the last with P1 00: the SAM takes a frame without AF as a command of its own.
  Error decipherData(Bytes& data, uint32_t plainLength);
  Error generateMAC(const Bytes& data, Bytes& mac);
  Error verifyMAC(const Bytes& answer);
  Error generateMACforReload(const Bytes& data, Bytes& mac);
  bool checksAnswerMac(const Bytes& givenMac) const;
  // A software authentication's CMAC session protects command data itself; otherwise a SAM does.
  bool softwareSession() const { return channelOf<desfire::CmacChannel>() != nullptr; }
  bool canProtect() const { return softwareSession() || m_sam || m_qjSam; }
  // A command whose data go protected by the CMAC session: enciphered with their CRC when
  // `encipher`, else followed by their MAC when `mac`.
  Error sessionProtected(const Bytes& header, const Bytes& data, bool encipher, bool mac);

  // Creates a file of the type `code`: its number, setting and access rights, then `fields`.
  Error createFile(uint8_t code, uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                   const Bytes& fields);
  // Keeps a file's setting and access rights when `status` says the card took them.
  Error remember(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights, Error status);
  // True when this side has seen the file's settings and anyone may change them: the card then
  // takes new settings plain, in a session too.
  bool freelyChangeable(uint8_t fileNo) const;

  Error valueCommand(uint8_t code, uint8_t fileNo, uint32_t value, bool encipher, bool mac, bool reload,
                     const Bytes& givenMac);
  Error readFrames(const Bytes& frame, Bytes& data, uint32_t plainLength, bool enciphered);
  // A plain read after the SAM's native authentication: a MACed file's data come with their
  // MAC, which the SAM checks before it is taken off.
  Error readNativeSession(const Bytes& frame, Bytes& data, uint32_t plainLength);
  Error writeFrames(const Bytes& header, const Bytes& payload, bool mac);
  // The key data of a change of another key than the authenticated one: the new key XORed with
  // the current one when that is given and differs. False when the current key is too short.
  static bool keyDelta(const Bytes& newKey, const Bytes& oldKey, Bytes& data);
  Error changeKeyEV2(uint8_t keyNo, const Bytes& newKey, const Bytes& oldKey, uint8_t keyVersion);
  Error fail(MifareSAM::ErrorCode code);
  Error failQJ(QJsam::ErrorCode code);
  // Sends AF and the SAM's token, then finishes the SAM's authentication on the card's answer;
  // any card failure resets the SAM's pending authentication.
  template <typename Finish, typename Reset>
  Error secondPass(const Bytes& token, Finish finish, Reset reset);

  std::shared_ptr<MifareSAM> m_sam;
  MifareSAM::ErrorCode m_samError = 0;
  std::shared_ptr<QJsam> m_qjSam;
  QJsam::ErrorCode m_qjSamError = 0;
  Bytes m_sessionKey;
  int m_sessionKeyNo = -1;  // key number of the software or EV2 authentication
  std::unique_ptr<desfire::SecureChannel> m_channel = std::make_unique<desfire::PlainChannel>();
  // Settings of the selected application's files, as last created, changed or read.
  struct KnownFile {
    FileCommSet commSet = Plain;
    uint16_t accessRights = 0;
  };
  std::map<uint8_t, KnownFile> m_files;
  uint64_t m_framesSent = 0;
};

}  // namespace NFC
