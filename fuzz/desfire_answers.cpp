// A DESFire EV1 or EV2 card (alone, with a MIFARE SAM or with a QJ SAM) whose every answer,
// and every SAM answer, comes from the fuzzer: the command set must turn any answer into a
// result without reading or writing outside its buffers.
#include "NFC/Protocols/DESFire.h"
#include "NFC/Protocols/DESFireEV2.h"
#include "NFC/Protocols/MifareSAM.h"
#include "NFC/Protocols/QJsam.h"
#include "fuzz/support/FedChips.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjSam.h"

using NFC::DESFire;

namespace {
namespace desfire_answers_fuzz {

// Bounds the work of one input: a longer input stops being turned into commands after 48 of them.
constexpr int kMaxOperations = 48;

// Fixed and shared by both card kinds, so EV1 or EV2 is decided by the setup byte and not by this
// identity.
const Sim::CardIdentity kIdentity{{0x04, 0x52, 0x2C, 0x92, 0x6B, 0x1D, 0x80}, 0x0344, 0x20,
                                  {0x06, 0x75, 0x77, 0x81, 0x02, 0x80}};

// The ATR a SAM gives: one of the models' or the fuzzer's own.
Sim::Bytes atrOf(Fuzz::Input& in, const Sim::Bytes& usual) {
  // The usual ATR gets past any check on it, while a drawn one exercises the parsing of arbitrary
  // bytes.
  return in.flag() ? usual : in.chunk();
}

DESFire::FileCommSet commSet(Fuzz::Input& in) {
  static const DESFire::FileCommSet sets[] = {DESFire::Plain, DESFire::MACed, DESFire::Enciphered};
  return sets[in.byte() % 3];
}

// Parameters are drawn one statement at a time: the order in which a call's arguments are
// evaluated differs between compilers, and a corpus file must replay alike under each.
void operate(Fuzz::Input& in, DESFire& tag, NFC::DESFireEV2* ev2, const std::shared_ptr<NFC::MifareSAM>& sam) {
  // Results are ignored on purpose: the same tag object serves the whole loop, so a command may
  // follow a failed or missing authentication, and state left by one command meets the next.
  for (int i = 0; i < kMaxOperations && !in.empty(); ++i) {
    Sim::Bytes data;
    uint32_t value = 0;
    const uint8_t operation = in.byte();
    // The remainders keep file in 0..31 and key in 0..13: a byte of 45 gives file 13 or key 3.
    const uint8_t file = in.byte() % 32;
    const uint8_t key = in.byte() % 14;
    const uint8_t a = in.byte();
    const uint8_t b = in.byte();
    const bool x = in.flag();
    const bool y = in.flag();
    // Cases 0 to 18 are named, so default is reached by remainder 19 alone.
    switch (operation % 20) {
      case 0: {
        DESFire::Version version;
        if (tag.getVersion(version) == DESFire::Success) version.toString();
        break;
      }
      case 1:
        // A DESFire application identifier has three bytes, hence the mask.
        tag.selectApplication(in.u32() & 0xFFFFFF);
        break;
      case 2: {
        std::vector<uint32_t> ids;
        tag.getApplicationIDs(ids);
        break;
      }
      case 3:
        tag.getFileIDs(data);
        break;
      case 4: {
        DESFire::FileSettings settings;
        tag.getFileSettings(file, settings);
        break;
      }
      case 5: {
        DESFire::KeySettings1 one;
        DESFire::KeySettings2 two;
        tag.getKeySettings(one, two);
        tag.freeMem(value);
        tag.getCardUID(data);
        break;
      }
      case 6:
        // The flag picks a 24-byte or a 16-byte key.
        tag.authenticate(key, in.bytes(x ? 24 : 16));
        break;
      case 7:
        tag.authenticate(key, a, b, x, in.byte());
        break;
      case 8:
        tag.authenticate_QJsam(key, a);
        break;
      case 9:
        tag.readData(file, a, in.u16() % 600, data, x);
        break;
      case 10:
        tag.writeData(file, a, in.chunk(), x, y, {});
        break;
      case 11:
        tag.getValue(file, value, x);
        break;
      case 12:
        if (x)
          tag.credit(file, in.u32(), y, a & 1, false, {});
        else
          tag.debit(file, in.u32(), y, a & 1, false, {});
        break;
      case 13:
        tag.readRecords(file, a, b, in.byte(), data, x);
        break;
      case 14:
        tag.writeRecord(file, a, in.chunk(), x, y);
        break;
      case 15:
        if (x)
          tag.commitTransaction();
        else
          tag.abortTransaction();
        break;
      case 16: {
        // Drawn into locals because the call below draws its chunk too, and argument order is
        // unspecified.
        const Sim::Bytes cardId = in.bytes(8);
        const uint32_t transSN = in.u32();
        const uint32_t amount = in.u32();
        const uint8_t transType = in.byte();
        Sim::Bytes answer;
        tag.reload_QJcard(key, a, b, cardId, transType, transSN, amount, in.chunk(), answer);
        break;
      }
      case 17: {
        uint32_t n = 0, c = 0, d = 0, m = 0;
        tag.getSAMbalance(n, c, d, m, value);
        tag.increaseQJcardCounter();
        break;
      }
      case 18: {
        // Named first so that the call below holds a single draw.
        const Sim::Bytes newKey = in.bytes(16);
        tag.changeKey(key, newKey, in.bytes(16));
        break;
      }
      default:
        // An EV2 tag goes through the SAM only when one was attached and x is set; otherwise it
        // authenticates with a drawn key. Creating a file is left to the EV1 tag.
        if (ev2 && sam && x) {
          ev2->authenticateEV2First(key, a, sam);
        } else if (ev2) {
          ev2->authenticateEV2First(key, in.bytes(16));
        } else {
          const uint16_t rights = in.u16();
          tag.createDataFile(file, commSet(in), rights, in.u16());
        }
    }
  }
}

}  // namespace desfire_answers_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace desfire_answers_fuzz;
  // A static initialiser runs once per process, so the log is silenced at the first input only.
  static const bool quiet = (Fuzz::quietLog(), true);
  (void)quiet;
  Fuzz::Input in(data, size);
  // Bit 0 picks EV2, the bits above it modulo 3 pick the SAM, and bit 3 also picks the usual
  // MIFARE ATR. So 0x09 is EV2 with an AV3 SAM (4 % 3 = 1), and 0x03 is EV2 with an AV2 one.
  const uint8_t setup = in.byte();
  const bool isEv2 = setup & 1;
  const int samKind = (setup >> 1) % 3;  // none, MIFARE SAM, QJ SAM
  Fuzz::FedReader reader(in, kIdentity, Sim::CardLink::Iso14443_4, samKind ? 1 : 0);
  if (!reader.card()) return 0;

  std::shared_ptr<DESFire> tag;
  // A borrowed view of the object tag owns, null for EV1; it must not outlive tag.
  NFC::DESFireEV2* ev2 = nullptr;
  if (isEv2) {
    auto made = std::make_shared<NFC::DESFireEV2>(reader.card(), reader.uid, reader.ats);
    ev2 = made.get();
    tag = made;
  } else {
    tag = std::make_shared<DESFire>(reader.card(), reader.uid, reader.ats);
  }
  // Stays null without a MIFARE SAM or when no channel opens, which operate checks before using
  // it.
  std::shared_ptr<NFC::MifareSAM> mifareSam;
  if (samKind == 1) {
    const Sim::Bytes atr = atrOf(in, (setup & 8) ? Sim::MifareSam::AtrAv3 : Sim::MifareSam::AtrAv2);
    if (auto channel = reader.sam(0, atr)) {
      mifareSam = std::make_shared<NFC::MifareSAM>(channel, atr);
      tag->assignMifareSAM(mifareSam);
    }
  } else if (samKind == 2) {
    const Sim::Bytes atr = atrOf(in, Sim::QjSam::Atr);
    if (auto channel = reader.sam(0, atr)) tag->assignQJsam(std::make_shared<NFC::QJsam>(channel, atr));
  }
  operate(in, *tag, ev2, mifareSam);
  return 0;
}
