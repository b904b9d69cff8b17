// A create through a card that answers what it likes: every DESFire layout whose create makes
// the card new runs up to three creates on one reader, over a new card, the card it made, or a
// card another layout made, while the card model's answers are lost, cut short, late, broken
// or replaced by any bytes, the card leaves the field or a write of it is torn, at the
// exchanges the input names. A create that breaks off after it changed the card is settled
// from the card (read back). After each create: one that is answered as its own failure (not
// settled from the card, not refusing the data, not saying the card may hold it) left the card
// as it was; one settled from the card had sent it a change; and a create answered done leaves
// a card that a new reader on the quiet card reads.
//
// Input: the layout (one byte), the starting card (one byte: 0 new, 1 the layout's own, 2 the
// card of the layout the next byte names), then per create: how (one byte: bit 0
// pre-personalised; bits 1-2 the data: 0 none, 1 the record a read gives of the card the layout
// made, 2 the part of it the next four bytes keep (bit n the nth key, every 32nd alike), 3 the
// record with one field changed (two bytes its index, one the amount; changeField); bit 3
// another create follows), its faults (a count byte, up to 6, then per fault: the
// exchange, counted from the create's start, a kind byte and the kind's parameter) and a torn
// write (one byte: the nth non-volatile write of the card is torn; 0 none).
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Korvel/Readers/CardReaderFactory.h"
#include "fuzz/support/DesfireLayouts.h"
#include "fuzz/support/LayoutDevice.h"
#include "fuzz/support/RecordFields.h"

namespace {
namespace hostile_create_fuzz {

using LinuxLib::VariantMap;
using SamSlots::SamKind;
using Device = Fuzz::LayoutDevice;

struct Layout {
  std::string name;
  Device device;
  Device::State fresh;  // the new card, and the SAMs
  Device::State made;   // the card the layout's create made
  VariantMap record;    // as a new reader reads that card
};

[[noreturn]] void violation(const std::string& what) {
  std::fprintf(stderr, "hostile_create: %s\n", what.c_str());
  std::abort();
}

std::vector<Layout>& layouts() {
  static std::vector<Layout> all = [] {
    Fuzz::registerDesfireLayouts();
    using Generation = Sim::DesfireCard::Generation;
    struct Kind {
      const char* name;
      Generation generation;
      bool makerSam;
    };
    const std::vector<Kind> kinds{
        {"OrvoDESv1", Generation::Ev1, true}, {"OrvoDESv2", Generation::Ev1, true},
        {"OrvoDESv3", Generation::Ev1, true}, {"OrvoDESv4", Generation::Ev1, true},
        {"OrvoABT", Generation::Ev1, true},   {"PXW", Generation::Ev1, true},
        {"DunevaDES", Generation::Ev2, false}, {"PinexDESv1", Generation::Ev1, false},
        {"TVLMv1", Generation::Ev1, false},    {"Veltro", Generation::Ev1, false},
        {"VeltroFac", Generation::Ev1, false},
    };
    std::vector<Layout> list;
    list.reserve(kinds.size());
    for (const Kind& kind : kinds) {
      list.push_back({kind.name, Device(Fuzz::newDesfireCard(kind.generation)), {}, {}, {}});
      Layout& layout = list.back();
      if (kind.makerSam) layout.device.addSam(SamKind::Mifare, Fuzz::makerSam());
      layout.fresh = layout.device.save();
      if (!layout.device.activate(nullptr)) throw std::runtime_error("no card");
      if (!layout.device.reader(layout.name)->create(false))
        throw std::runtime_error(layout.name + ": create fails");
      layout.made = layout.device.save();
      if (!layout.device.activate(nullptr)) throw std::runtime_error("no card");
      const auto card = layout.device.reader(layout.name)->read(0, 0);
      if (!card) throw std::runtime_error(layout.name + ": the card made does not read");
      layout.record = card->data();
    }
    return list;
  }();
  return all;
}

VariantMap dataFor(Fuzz::Input& in, const Layout& layout, uint8_t how) {
  switch ((how >> 1) % 4) {
    case 1:
      return layout.record;
    case 3: {
      VariantMap changed = layout.record;
      const uint16_t field = in.u16();
      Fuzz::changeField(changed, field, in.byte());
      return changed;
    }
    case 2: {
      const uint32_t keep = in.u32();
      VariantMap some;
      unsigned n = 0;
      for (const auto& [key, value] : layout.record)
        if (keep >> (n++ % 32) & 1u) some.set(key, value);
      return some;
    }
    default:
      return {};
  }
}

// The faults of one create, armed on the card counted from its first exchange.
void armFaults(Fuzz::Input& in, Sim::FaultPlan& plan) {
  plan.clear();
  for (int count = in.byte() % 7; count > 0; --count) {
    const size_t at = in.byte();
    const uint8_t kind = in.byte();
    switch (kind % 10) {
      case 0:
        plan.inject(Sim::Fault::silence(), at);
        break;
      case 1:
        plan.inject(Sim::Fault::lostAnswer(), at);
        break;
      case 2:
        plan.inject(Sim::Fault::shortAnswer(in.byte() % 24), at);
        break;
      case 3:
        plan.inject(Sim::Fault::badCrc(), at);
        break;
      case 4:
        plan.inject(Sim::Fault::badMac(), at);
        break;
      case 5:  // any answer: a status of the card's own, or bytes no card sends
        plan.inject(Sim::Fault::forcedStatus(in.bytes(in.byte() % 33)), at);
        break;
      case 6:
        plan.inject(Sim::Fault::removal(), at);
        break;
      case 7:
        plan.inject(Sim::Fault::goneAfter(), at);
        break;
      case 8:
        plan.inject(Sim::Fault::dataLength(static_cast<int8_t>(in.byte())), at);
        break;
      default:
        plan.inject(Sim::Fault::late(std::chrono::milliseconds(in.byte() * 8)), at);
    }
  }
  if (const uint8_t torn = in.byte()) plan.tearAtWrite(torn);
}

// What a create answered must agree with what it did to the card.
void checkAnswer(const Layout& layout, const RFID::CardReader& reader, bool answered, const Sim::Json& before,
                 const Sim::Json& after) {
  if (answered) return;
  const std::string& error = reader.error().what();
  if (reader.settledFromTheCard() && !reader.sentAChange())
    violation(layout.name + ": a create that sent no change was settled from the card: " + error);
  const bool ownFailure = !reader.settledFromTheCard() && !reader.refusedTheData() &&
                          error.find("so it may hold") == std::string::npos;
  if (ownFailure && before != after)
    violation(layout.name + ": a create answered as its own failure changed the card: " + error);
}

}  // namespace hostile_create_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hostile_create_fuzz;
  Fuzz::Input in(data, size);
  auto& all = layouts();
  const size_t index = in.byte() % all.size();
  Layout& layout = all[index];
  Device::State state = layout.fresh;
  switch (in.byte() % 3) {
    case 1:
      state.card = layout.made.card;
      break;
    case 2:
      state.card = all[(index + 1 + in.byte()) % all.size()].made.card;
      break;
    default:
      break;
  }
  try {
    layout.device.restore(state);
  } catch (const Sim::StateError&) {
    return 0;
  }
  if (!layout.device.activate(nullptr)) return 0;
  auto reader = layout.device.reader(layout.name);
  if (!reader) return 0;

  Sim::CardModel& card = layout.device.card();
  bool lastMade = false;
  for (int creates = 0; creates < 3; ++creates) {
    const uint8_t how = in.byte();
    const VariantMap given = dataFor(in, layout, how);
    armFaults(in, card.faults());
    const Sim::Json before = card.saveState();
    lastMade = reader->create(how & 1, given) != nullptr;
    checkAnswer(layout, *reader, lastMade, before, card.saveState());
    if (!(how & 8)) break;
  }
  if (!lastMade) return 0;
  if (!layout.device.activate(nullptr)) violation(layout.name + ": the card is gone after a create answered done");
  auto fresh = layout.device.reader(layout.name);
  if (!fresh || !fresh->read(0, 0))
    violation(layout.name + ": a create answered done, a new read fails: " +
              (fresh ? fresh->error().what() : std::string("no reader")));
  return 0;
}
