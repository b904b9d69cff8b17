// A MIFARE Classic 1K or 4K whose every answer comes from the fuzzer.
#include "NFC/Protocols/Classic.h"
#include "fuzz/support/FedChips.h"

namespace {
namespace classic_answers_fuzz {

constexpr int kMaxOperations = 48;

// Parameters are drawn one statement at a time, so a corpus file replays alike whatever
// order a compiler evaluates a call's arguments in.
void operate(Fuzz::Input& in, NFC::Classic& tag) {
  for (int i = 0; i < kMaxOperations && !in.empty(); ++i) {
    const uint8_t operation = in.byte();
    const int block = in.byte();
    const int other = in.byte();
    NFC::Bytes data;
    int32_t value = 0;
    switch (operation % 10) {
      case 0:
        tag.readDataBlock(block, data);
        break;
      case 1:
        tag.writeDataBlock(block, in.bytes(16));
        break;
      case 2:
        tag.incrementValueBlock(block, in.u32());
        break;
      case 3:
        tag.decrementValueBlock(block, in.u32());
        break;
      case 4:
        tag.restoreValueBlock(block);
        tag.transferValueBlock(other);
        break;
      case 5:
        tag.copyValueBlock(block, other);
        break;
      case 6:
        tag.login(in.bytes(6), (other & 1) ? NFC::Classic::KeyB : NFC::Classic::KeyA, block);
        break;
      case 7:
        tag.readValueBlock(block, value);
        break;
      default:
        tag.writeValueBlock(block, static_cast<int32_t>(in.u32()));
    }
  }
}

}  // namespace classic_answers_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace classic_answers_fuzz;
  static const bool quiet = (Fuzz::quietLog(), true);
  (void)quiet;
  Fuzz::Input in(data, size);
  const bool fourK = in.flag();
  const Sim::CardIdentity identity{{0x5A, 0x3C, 0x71, 0x0E}, 0x0004, static_cast<uint8_t>(fourK ? 0x18 : 0x08), {}};
  Fuzz::FedReader reader(in, identity, Sim::CardLink::Iso14443_3);
  if (!reader.card()) return 0;
  auto tag = NFC::Classic::make(reader.card(), reader.type, reader.uid, reader.ats);
  if (tag) operate(in, *tag);
  return 0;
}
