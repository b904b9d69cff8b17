#pragma once
// MIFARE Ultralight, Ultralight C and Ultralight EV1 tickets (tag type 0x40). Each operation
// is one ISO 14443-3 exchange (two for compWrite) with its answer checked by length and CRC.
// No keys are held here: the caller runs the Ultralight C 3DES authentication around
// authenticatePart1 and authenticatePart2. Passwords, PACKs and key pages never reach the trace.

#include <cstdint>
#include <memory>
#include <string>

#include "NFC/Protocols/FrameTag.h"

namespace NFC {

class Ultralight : public FrameTag {
 public:
  // getVersion's result when the reader answered with its dummy version (eight 0x99 bytes).
  static constexpr int DummyVersion = 6;

  Ultralight(std::shared_ptr<ISO14443> channel, const Bytes& uid, const Bytes& ats);

  // Pages, counters and lengths that do not fit their byte, and write data other than one
  // page of 4 bytes, give InvalidArgument and send nothing.
  Error read(int page, Bytes& data);
  Error fastRead(int startPage, int pageCount, Bytes& data);
  Error write(int page, const Bytes& data);
  Error compWrite(int page, const Bytes& data);
  Error getVersion(Bytes& version);
  Error readCounter(int counterNo, int& value);
  Error incrCounter(int counterNo, int value);
  Error checkTearingEvent(int counterNo, uint8_t& flag);
  Error readSignature(Bytes& signature);
  Error authenticatePass(uint32_t password, uint16_t& pack);
  Error authenticatePass(const Bytes& password, Bytes& pack);
  Error vcsl(const Bytes& installationId, uint32_t pcdCapabilities, uint8_t& vctid);
  // Ultralight C authentication: the card's enciphered RndB, then its enciphered rotated RndA
  // for the 16-byte token of enciphered RndA and rotated RndB.
  Error authenticatePart1(Bytes& rndBEnc);
  Error authenticatePart2(const Bytes& token, Bytes& rndAEnc);

 private:
  // Pages whose written bytes are secrets: the Ultralight C key pages 0x2C-0x2F and the EV1
  // PWD and PACK pages (0x12-0x13 on the MF0UL11, 0x27-0x28 on the MF0UL21).
  static bool isSecretPage(int page);
  // The answer of an authentication step: AF, 8 enciphered bytes, CRC.
  Error authenticationStep(const Bytes& command, Bytes& cryptogram, const Log::Secrets& secrets);
};

}  // namespace NFC
