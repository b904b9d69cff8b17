// A MIFARE SAM AV2 or AV3 whose ATR and every answer come from the fuzzer.
#include "NFC/Protocols/MifareSAM.h"
#include "fuzz/support/FedChips.h"
#include "sim/models/sams/MifareSam.h"

namespace {
namespace mifare_sam_answers_fuzz {

// Bounds the calls one input can make, since its length alone would otherwise decide how long a
// run lasts.
constexpr int kMaxOperations = 48;

// Parameters are drawn one statement at a time, so a corpus file replays alike whatever
// order a compiler evaluates a call's arguments in.
void operate(Fuzz::Input& in, NFC::MifareSAM& sam) {
  // One `sam` serves the whole loop, so whatever state an operation leaves in it meets the next
  // one. The answers are drawn from the same input as the parameters, so a call that exchanges
  // more with the chip moves the byte at which the next operation starts.
  for (int i = 0; i < kMaxOperations && !in.empty(); ++i) {
    const uint8_t operation = in.byte();
    const uint8_t keyNo = in.byte();
    const uint8_t keyVer = in.byte();
    const uint8_t size = in.byte();
    NFC::Bytes out;
    switch (operation % 18) {
      case 0: {
        NFC::MifareSAM::Version version;
        sam.getVersion(version);
        break;
      }
      case 1: {
        NFC::MifareSAM::KeyEntry entry;
        sam.getKeyEntry(keyNo, entry);
        break;
      }
      case 2: {
        NFC::MifareSAM::KUCEntry entry;
        sam.getKUCEntry(keyNo, entry);
        break;
      }
      case 3: {
        int value = 0;
        sam.getRandom(value);
        sam.check();
        break;
      }
      case 4:
        // An odd `size` gives a 24-byte key, an even one 16 bytes.
        sam.authenticateHost(in.bytes(size & 1 ? 24 : 16), keyNo, keyVer);
        break;
      case 5: {
        NFC::Bytes sessionKey;
        sam.authenticateHostAV1mode(in.bytes(16), keyNo, keyVer, sessionKey);
        break;
      }
      case 6: {
        const NFC::Bytes key = in.bytes(16);
        // Bits 0 and 1 of `size` are the two flags: 2 passes false, then true.
        sam.lockUnlock(key, keyNo, keyVer, size & 1, size & 2);
        break;
      }
      case 7:
        sam.activateOfflineKey(keyNo, keyVer, in.chunk());
        break;
      case 8:
        sam.loadInitVector(in.bytes(size & 1 ? 16 : 8));
        sam.killAuthentication();
        break;
      case 9: {
        const NFC::Bytes rndB = in.bytes(size & 1 ? 16 : 8);
        sam.authenticatePICCPart1(keyNo, keyVer, rndB, in.chunk(), out, size);
        break;
      }
      case 10:
        sam.authenticatePICCPart2(in.chunk());
        break;
      case 11:
        // The remainder keeps the length within 0 to 16, both ends included: 16 stays 16, 17
        // becomes 0.
        sam.generateMAC(in.chunk(), out, size % 17);
        break;
      case 12:
        sam.verifyMAC(in.chunk(), size % 17);
        break;
      case 13:
        sam.decipherData(in.chunk(), out, size);
        break;
      case 14:
        sam.encipherData(in.chunk(), out, size % 8);
        break;
      case 15:
        if (size & 1)
          sam.decipherOfflineData(in.chunk(), out);
        else
          sam.decipherOfflineDataRaw(in.chunk(), out);
        break;
      case 16:
        sam.encipherOfflineData(in.chunk(), out);
        break;
      // Reached only by remainder 17, for example operation 35. `size` serves twice, whole and as
      // its low bit, so an odd first argument always comes with a true flag.
      default: {
        const uint8_t keyNumNew = in.byte();
        sam.changeKeyPICC(size, keyNo, size & 1, keyNo, keyVer, keyNumNew, keyVer, in.chunk(), out);
      }
    }
  }
}

}  // namespace mifare_sam_answers_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mifare_sam_answers_fuzz;
  static const bool quiet = (Fuzz::quietLog(), true);
  (void)quiet;
  Fuzz::Input in(data, size);
  const uint8_t setup = in.byte();
  // Bit 0 wins over bit 1: a setup of 1 or 3 draws the ATR from the input, 2 takes the AV3 one and
  // 0 the AV2 one. The draw comes before any answer is taken.
  const Sim::Bytes atr = setup & 1   ? in.chunk()
                         : setup & 2 ? Sim::MifareSam::AtrAv3
                                     : Sim::MifareSam::AtrAv2;
  Fuzz::FedReader reader(in, 1);
  auto channel = reader.sam(0, atr);
  if (!channel) return 0;
  // Gets the same ATR as the reader's slot, so both sides agree on which chip is present.
  NFC::MifareSAM sam(channel, atr);
  operate(in, sam);
  return 0;
}
