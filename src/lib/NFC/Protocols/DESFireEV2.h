#pragma once
// MIFARE DESFire EV2: AuthenticateEV2First with AES keys (in clear, or a SAM's offline key
// diversified by the card UID), which opens the EV2 secure channel (DESFireSecureChannel.h).
// Any failure, a new selection or a new authentication ends the session, as it does on the
// card; a commit or abort with nothing to do (0x0C) does not.

#include "NFC/Protocols/DESFire.h"

namespace NFC {

class DESFireEV2 : public DESFire {
 public:
  DESFireEV2(std::shared_ptr<ISO14443> iso14443, const Bytes& uid, const Bytes& ats);

  // GetVersion on a bare channel, to tell EV1 from EV2 before a tag object is chosen. An empty
  // record when the card did not answer all three frames.
  static Version version(std::shared_ptr<ISO14443> iso14443);

  Error authenticateEV2FirstPart1(uint8_t keyNo, Bytes& rndBEnc);
  Error authenticateEV2FirstPart2(const Bytes& token, Bytes& answer);
  Error authenticateEV2First(uint8_t keyNo, const Bytes& key);
  Error authenticateEV2First(uint8_t keyNo, uint8_t samKeyNo, std::shared_ptr<MifareSAM> sam);

  // The session MAC key through the attached SAM's active key, or from the fallback key
  // without a SAM. Empty when the SAM fails.
  Bytes generateSessionKeyMac(const Bytes& rndA, const Bytes& rndB);
  // SV2 of the MAC key, or SV1 (A5 5A ...) of the encryption key.
  static Bytes sessionVector(const Bytes& rndA, const Bytes& rndB, bool forEncryption = false);

  // MAC of a command frame (command byte, then its fields and data) at the current counter:
  // over the command byte, the counter, the TI and the rest of the frame. Empty outside a session.
  Bytes requestMAC(const Bytes& frame) const;
  Bytes generateResponseMAC(uint8_t code, const Bytes& data) const;

  // Advances the counter, then checks the MAC at the end of `data` (MAC mode, in a session).
  // `plain` is written only when the MAC verifies; outside a session it is `data`.
  Error decodeResponse(FileCommSet commSet, const Bytes& data, Bytes& plain);
  Error decodeResponse(FileCommSet commSet, const Bytes& data);

  bool authenticated() const { return session() != nullptr; }
  // 0 and empty outside a session.
  uint16_t commandCounter() const;
  Bytes transactionId() const;

  // Inside a session file data travel in the file's mode, as the card expects: plain (no MAC,
  // the counter still advancing), MACed, or enciphered under the session's encryption key.
  // Writes and value changes go as the caller's flags say; reads enciphered when asked, else
  // in the file's setting once this side has created, changed or read it, else MACed.
  // Outside a session they are the EV1 commands.
  Error readData(uint8_t fileNo, uint32_t offset, uint32_t length, Bytes& data, bool enciphered) override;
  Error writeData(uint8_t fileNo, uint32_t offset, const Bytes& data, bool encipher, bool mac,
                  const Bytes& givenMac) override;
  Error getValue(uint8_t fileNo, uint32_t& value, bool enciphered) override;
  Error credit(uint8_t fileNo, uint32_t value, bool encipher, bool mac, bool reload,
               const Bytes& givenMac) override;
  Error debit(uint8_t fileNo, uint32_t value, bool encipher, bool mac, bool reload,
              const Bytes& givenMac) override;
  Error limitedCredit(uint8_t fileNo, uint32_t value) override;
  Error writeRecord(uint8_t fileNo, uint32_t offset, const Bytes& data, bool encipher, bool mac) override;
  Error readRecords(uint8_t fileNo, uint32_t firstRecord, uint32_t numberOfRecords, uint32_t plainLength,
                    Bytes& data, bool enciphered) override;
  // MACed inside a session. A commit or abort answered "no changes" (0x0C) keeps the session
  // and the counter where they were.
  Error clearRecordFile(uint8_t fileNo) override;
  Error commitTransaction() override;
  Error abortTransaction() override;

 private:
  desfire::Ev2Channel* session() const { return channelOf<desfire::Ev2Channel>(); }
  // The card's deciphered answer: its length and RndA'.
  Error checkFirstAnswer(const Bytes& rndA, const Bytes& plainAnswer) const;
  void startSession(uint8_t keyNo, const Bytes& plainAnswer, Bytes macKey, Bytes encKey);
  // The mode of a file's data in the session: enciphered when the caller says so, else the
  // file's setting as this side knows it.
  FileCommSet knownMode(uint8_t fileNo, bool enciphered) const;
  static Exchange fileExchange(FileCommSet mode);
  // The checked answer data replace `data` only on success.
  Error read(const Bytes& frame, Bytes& data, FileCommSet mode);
  // A command whose data after `header` bytes travel in `mode`.
  Error send(const Bytes& frame, size_t header, FileCommSet mode);
};

}  // namespace NFC
