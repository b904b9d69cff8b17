// Every Ultralight ticket layout reads, changes one field, writes and reads again, or creates
// a ticket, on a real chip model whose pages, counters and faults the input chooses, with
// SAMs whose answers the input may change on their way back. The chips are issued by each
// layout's own create with its keys in the SAMs, so the layouts get past their password or
// 3DES authentication and meet hostile bytes in their decoders, recoveries and write paths.
// Beyond not crashing or hanging, a write or create must not report success for bytes that
// did not land: after one, a new reader on a quiet chip reads the ticket, and the changed
// field holds the value written. Runs that alter SAM answers check only the former: an answer
// changed in place (a password or MAC the SAM derived) is well-formed, and no layout can tell
// it from the true one, so what it writes with it lands and is still unreadable.
//
// Input: the layout (one byte); the run (one byte: bit 0 creates on a blank chip instead of
// reading and writing the issued ticket, bit 1 alters the SAMs' answers); the page edits (a
// count, then per edit the first page and a chunk of bytes); for an EV1 chip its counters
// (a flag, then three 24-bit values and a byte of tearing flags); the chip's faults (a
// count, then per fault its kind, the exchange it strikes and its parameter); the field to
// change (a 16-bit index among the record's fields, then an amount, 0 for none); then the
// alterations of the SAM answers in the order they come. fuzz/seeds/hostile_ultralight.py
// writes the seed corpus.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Korvel/Cards/DunevaLUC/Register.h"
#include "Korvel/Cards/DunevaLUCv2/Register.h"
#include "Korvel/Cards/IrvaLUCv1/Register.h"
#include "Korvel/Cards/OrvoLUC/Register.h"
#include "Korvel/Cards/OrvoLUCv2/Register.h"
#include "Korvel/Cards/ZelLUC/KeyFile.h"
#include "Korvel/Cards/ZelLUC/Register.h"
#include "fuzz/support/LayoutDevice.h"
#include "fuzz/support/RecordFields.h"
#include "sim/models/cards/UltralightCard.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjSam.h"

namespace {
namespace hostile_ultralight_fuzz {

using Sim::Json;
using Bytes = Sim::Bytes;
using Chip = Sim::UltralightCard::Variant;
using LinuxLib::Variant;
using LinuxLib::VariantMap;
using SamSlots::SamKind;

std::shared_ptr<Sim::UltralightCard> chip(Chip variant, uint32_t counter1 = 0, uint32_t counter2 = 0) {
  auto card = std::make_shared<Sim::UltralightCard>(variant, Bytes{0x04, 0x51, 0x7A, 0x3B, 0x9C, 0x11, 0x80});
  if (variant == Chip::Ev1Mf0ul21) {
    Json state = card->saveState();
    state["counters"] = Json::array({0u, counter1, counter2});
    card->loadState(state);
  }
  return card;
}

Bytes keyOf(uint8_t seed) {
  Bytes key(16);
  for (size_t n = 0; n < key.size(); ++n) key[n] = uint8_t(seed + 17 * n);
  return key;
}

std::shared_ptr<Sim::MifareSam> mifareSam(const std::map<uint8_t, Sim::SamKeyEntry>& entries) {
  auto sam = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3);
  sam->personalise(entries, "", false);
  return sam;
}

// The maker's tickets: password, MAC and cipher keys in the MIFARE SAM.
void makerTicket(Fuzz::LayoutDevice& device) {
  device.useCard(chip(Chip::Ev1Mf0ul21));
  const auto offline = [](uint8_t seed) {
    return Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::OfflineCrypto, keyOf(seed));
  };
  device.addSam(SamKind::Mifare,
                mifareSam({{0x15, offline(0x15)}, {0x16, offline(0x16)}, {0x17, offline(0x17)}}));
}

// The QJ SAM's tickets: the password and ticket keys derive from the SAM's key references.
void qjTicket(Fuzz::LayoutDevice& device) {
  device.useCard(chip(Chip::Ev1Mf0ul21, 5, 9));
  auto sam = std::make_shared<Sim::QjSam>();
  sam->keys().ticket = {{0x20, keyOf(0x20)}, {0x21, keyOf(0x21)}, {0x23, keyOf(0x23)}};
  sam->setDerivationAnswerLength(16);
  device.addSam(SamKind::QJ, sam);
}

// The Duneva tickets: an Ultralight C with the TVM SAM in slot 0 and the Accreditation SAM in
// slot 1, the roles the layout gives the slots.
void dunevaTicket(Fuzz::LayoutDevice& device) {
  device.useCard(chip(Chip::UltralightC));
  const Bytes master = keyOf(0x60);
  device.addSam(
      SamKind::Mifare,
      mifareSam({{0x60, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::TdesIso, Sim::SamKeyClass::Picc, master,
                                                   {0x11, 0, 0})},
                 {0x61, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::OfflineCrypto,
                                                   keyOf(0x61))}}));
  device.addSam(SamKind::Mifare,
                mifareSam({{0x60, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::TdesIso,
                                                             Sim::SamKeyClass::OfflineCrypto, master)}}));
}

// Zel's tickets are signed by their issuer, whose key no run holds: the reader finds no key
// file, so only its blank ticket reads, and every other ticket is refused.
void zelTicket(Fuzz::LayoutDevice& device) {
  const std::filesystem::path none =
      std::filesystem::temp_directory_path() / ("fuzz_hostile_ultralight." + std::to_string(::getpid()));
  ZelLUC::KeyFile::setDirectories({none.string()});
  qjTicket(device);
}

// A layout's device, its chip blank (before create) and as issued, restored before each run.
struct Layout {
  std::string name;
  Fuzz::LayoutDevice device{chip(Chip::Ev1Mf0ul21)};
  Fuzz::LayoutDevice::State blank;
  Fuzz::LayoutDevice::State issued;
};

std::vector<Layout>& layouts() {
  static std::vector<Layout> all = [] {
    Fuzz::quietLog();
    OrvoLUC::registerLayout();
    OrvoLUCv2::registerLayout();
    IrvaLUCv1::registerLayout();
    ZelLUC::registerLayout();
    DunevaLUC::registerLayout();
    DunevaLUCv2::registerLayout();
    const std::vector<std::pair<std::string, std::function<void(Fuzz::LayoutDevice&)>>> setups{
        {"OrvoLUC", makerTicket}, {"OrvoLUCv2", makerTicket},  {"IrvaLUCv1", qjTicket},
        {"ZelLUC", zelTicket},    {"DunevaLUC", dunevaTicket}, {"DunevaLUCv2", dunevaTicket},
    };
    std::vector<Layout> list(setups.size());
    for (size_t n = 0; n < setups.size(); ++n) {
      Layout& layout = list[n];
      layout.name = setups[n].first;
      setups[n].second(layout.device);
      layout.blank = layout.device.save();
      if (!layout.device.activate(nullptr)) throw std::runtime_error(layout.name + ": no chip");
      auto reader = layout.device.reader(layout.name);
      if (!reader || !reader->create(false)) throw std::runtime_error(layout.name + ": create fails");
      layout.issued = layout.device.save();
    }
    return list;
  }();
  return all;
}

// ---- The input's chip ----

void editPages(Fuzz::Input& in, Json& state) {
  Bytes pages = Sim::bytesAt(state, "pages");
  for (int edits = in.byte() % 8; edits > 0; --edits) {
    const size_t first = size_t(in.byte() % (pages.size() / 4)) * 4;
    const Bytes bytes = in.chunk();
    for (size_t n = 0; n < bytes.size() && first + n < pages.size(); ++n) pages[first + n] = bytes[n];
  }
  state["pages"] = Sim::bytesToJson(pages);
}

void setCounters(Fuzz::Input& in, Json& state) {
  if (!state.contains("counters") || !in.flag()) return;
  Json counters = Json::array();
  for (int n = 0; n < 3; ++n) {
    const uint32_t low = in.u16();
    counters.push_back(low | uint32_t(in.byte()) << 16);
  }
  const uint8_t torn = in.byte();
  state["counters"] = counters;
  state["tearing"] = Json::array({bool(torn & 1), bool(torn & 2), bool(torn & 4)});
}

// ---- The input's faults ----

struct ChipFault {
  std::optional<Sim::Fault> fault;  // none: a torn write
  size_t at;                        // the exchange, or the non-volatile write (from 1)
};

std::vector<ChipFault> drawFaults(Fuzz::Input& in) {
  std::vector<ChipFault> faults;
  for (int count = in.byte() % 5; count > 0; --count) {
    const uint8_t kind = in.byte();
    const size_t at = in.byte() % 48;
    const uint8_t parameter = in.byte();
    switch (kind % 8) {
      case 0:
        faults.push_back({Sim::Fault::silence(), at});
        break;
      case 1:
        faults.push_back({Sim::Fault::lostAnswer(), at});
        break;
      case 2:
        faults.push_back({Sim::Fault::shortAnswer(parameter % 8), at});
        break;
      case 3:
        faults.push_back({Sim::Fault::badCrc(), at});
        break;
      case 4:  // a NAK (the chip's 4-bit answer) or any one byte
        faults.push_back(
            {Sim::Fault::forcedStatus({uint8_t(parameter & 0x80 ? parameter : parameter % 16)}), at});
        break;
      case 5:
        faults.push_back({Sim::Fault::removal(), at});
        break;
      case 6:
        faults.push_back({Sim::Fault::late(std::chrono::milliseconds(parameter * 4)), at});
        break;
      default:
        faults.push_back({std::nullopt, at + 1});
    }
  }
  return faults;
}

void arm(Sim::FaultPlan& plan, const std::vector<ChipFault>& faults) {
  for (const ChipFault& f : faults) {
    if (f.fault)
      plan.inject(*f.fault, f.at);
    else
      plan.tearAtWrite(f.at);
  }
}

[[noreturn]] void violation(const std::string& what) {
  std::fprintf(stderr, "hostile_ultralight: %s\n", what.c_str());
  std::abort();
}

// After a write or create that reported success: a new reader on the quiet chip reads the
// ticket, and `key` (if any) holds what `given` has.
void expectLanded(Layout& layout, const char* what, const std::string& key, const VariantMap& given) {
  if (!layout.device.activate(nullptr)) violation(layout.name + ": the chip is gone after a " + what);
  auto reader = layout.device.reader(layout.name);
  const auto card = reader->read(0, 0);
  if (!card)
    violation(layout.name + ": a " + what + " reported success, a new read fails: " + reader->error().what());
  if (!key.empty() && !(card->data().get(key) == given.get(key)))
    violation(layout.name + ": a write reported success, " + key + " written " + given.get(key).toString() +
              " reads " + card->data().get(key).toString());
}

}  // namespace hostile_ultralight_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hostile_ultralight_fuzz;
  Fuzz::Input in(data, size);
  auto& all = layouts();
  Layout& layout = all[in.byte() % all.size()];
  const uint8_t run = in.byte();
  const bool create = run & 1;
  const bool alterSams = run & 2;

  Fuzz::LayoutDevice::State state = create ? layout.blank : layout.issued;
  editPages(in, state.card);
  setCounters(in, state.card);
  const std::vector<ChipFault> faults = drawFaults(in);
  const uint16_t fieldIndex = in.u16();
  const uint8_t amount = in.byte();
  try {
    layout.device.restore(state);
  } catch (const Sim::StateError&) {
    return 0;
  }
  if (!layout.device.activate(alterSams ? &in : nullptr)) return 0;
  arm(layout.device.card().faults(), faults);
  auto reader = layout.device.reader(layout.name);
  if (create) {
    if (reader->create(false) && !alterSams) expectLanded(layout, "create", {}, {});
  } else if (auto card = reader->read(0, 0)) {
    VariantMap given = card->data();
    const std::string key = Fuzz::changeField(given, fieldIndex, amount);
    if (reader->write(given) && !alterSams) expectLanded(layout, "write", key, given);
  }
  layout.device.activate(nullptr);
  return 0;
}
