// An Ultralight, Ultralight C or Ultralight EV1 whose every answer comes from the fuzzer.
#include "NFC/Protocols/Ultralight.h"
#include "fuzz/support/FedChips.h"

namespace {
namespace ultralight_answers_fuzz {

// Bounds the work of one input; each operation uses up at least one byte, so short inputs end
// sooner.
constexpr int kMaxOperations = 48;

const Sim::CardIdentity kIdentity{{0x04, 0x1D, 0x6E, 0x52, 0x8A, 0x3C, 0x80}, 0x0044, 0x00, {}};

// Parameters are drawn one statement at a time, so a corpus file replays alike whatever
// order a compiler evaluates a call's arguments in.
void operate(Fuzz::Input& in, NFC::Ultralight& tag) {
  // The card's answers come from this same stream, so each exchange moves the point where the next
  // operation is read. Parameters past the end read as 0.
  for (int i = 0; i < kMaxOperations && !in.empty(); ++i) {
    const uint8_t operation = in.byte();
    const int page = in.byte();
    const int other = in.byte();
    NFC::Bytes data;
    int value = 0;
    // The byte wraps over 12 operations: 27 gives 3, a compatibility write, and 11 falls to the
    // default.
    switch (operation % 12) {
      case 0:
        tag.read(page, data);
        break;
      case 1:
        tag.fastRead(page, other, data);
        break;
      case 2:
        // Near the end of the input the data can be shorter than 4 bytes, so short writes are
        // tried too.
        tag.write(page, in.bytes(4));
        break;
      case 3:
        tag.compWrite(page, in.bytes(16));
        break;
      case 4:
        tag.getVersion(data);
        break;
      case 5:
        // Gives 0 to 3, one past the three counters of an EV1.
        tag.readCounter(page % 4, value);
        break;
      case 6:
        // The mask keeps the amount within the 24 bits of a counter.
        tag.incrCounter(page % 4, static_cast<int>(in.u32() & 0xFFFFFF));
        break;
      case 7: {
        uint8_t flag = 0;
        tag.checkTearingEvent(page % 4, flag);
        break;
      }
      case 8:
        tag.readSignature(data);
        break;
      case 9: {
        uint16_t pack = 0;
        tag.authenticatePass(in.u32(), pack);
        break;
      }
      case 10: {
        NFC::Bytes cryptogram;
        tag.authenticatePart1(cryptogram);
        // Runs whatever the first part returned, so the second step is also met without a valid
        // first one.
        tag.authenticatePart2(in.bytes(16), cryptogram);
        break;
      }
      default: {
        uint8_t vctid = 0;
        const NFC::Bytes installation = in.bytes(16);
        tag.vcsl(installation, in.u32(), vctid);
      }
    }
  }
}

}  // namespace ultralight_answers_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ultralight_answers_fuzz;
  static const bool quiet = (Fuzz::quietLog(), true);
  (void)quiet;
  Fuzz::Input in(data, size);
  // The search already runs here, before any operation is drawn.
  Fuzz::FedReader reader(in, kIdentity, Sim::CardLink::Iso14443_3);
  if (!reader.card()) return 0;
  NFC::Ultralight tag(reader.card(), reader.uid, reader.ats);
  operate(in, tag);
  return 0;
}
