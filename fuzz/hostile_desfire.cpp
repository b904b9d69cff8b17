// Every DESFire layout reads, writes back and reads again a card whose files hold what the
// input gives, optionally with SAMs whose answers the input changes on their way back (what a
// remote SAM server, or whoever answers first on its broker, can send). The cards are real
// card models with their keys and file structure in place, so the layouts get past their
// authentications and meet hostile bytes in their decoders and write paths.
//
// Input: the layout (one byte), the SAMs' treatment (one byte: bit 0 alters their answers),
// the log sizes the reads ask for (usage, top-up: one byte each), then per file of the card,
// in application and file order, a treatment and its bytes (fillFile), then the alterations
// of the SAM answers in the order they come.
#include <functional>
#include <stdexcept>

#include "Korvel/Cards/Veltro/AccessCardReader.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "fuzz/support/DesfireLayouts.h"
#include "fuzz/support/LayoutDevice.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/sams/QjSam.h"

namespace {
namespace hostile_desfire_fuzz {

using Sim::Json;
using Bytes = Sim::Bytes;

using SamSlots::SamKind;

using Device = Fuzz::LayoutDevice;

// ---- The cards as they are in use ----

Json key(const Bytes& value) {
  return {{"value", Sim::bytesToJson(value)}, {"version", 0u}};
}
Json dataFile(unsigned type, unsigned access, size_t size, unsigned commSet) {
  return {
      {"type", type}, {"commSet", commSet}, {"access", access}, {"data", Sim::bytesToJson(Bytes(size, 0))}};
}
Json valueFile(unsigned access, uint32_t upper, unsigned commSet) {
  return {{"type", 2u},          {"commSet", commSet}, {"access", access},    {"lower", 0u},
          {"upper", upper},      {"value", 0u},        {"limitedCredit", 0u}, {"limitedCreditEnabled", false},
          {"freeGetValue", true}};
}
Json cyclicFile(unsigned access, uint32_t recordSize, uint32_t maxRecords, unsigned commSet) {
  return {{"type", 4u},
          {"commSet", commSet},
          {"access", access},
          {"recordSize", recordSize},
          {"maxRecords", maxRecords},
          {"records", Json::array()}};
}
// The card model's state with one application `aid` (6 hex digits) besides the PICC level.
Json cardWith(const std::string& aid, Json application) {
  Json state = Sim::DesfireCard(Sim::DesfireCard::Generation::Ev1).saveState();
  state["applications"][aid] = std::move(application);
  return state;
}

// The QJ SAM of the Irva and Zel schemes, its card master keys 0x33-0x35.
const std::map<uint8_t, Bytes> QjMasterKeys{
    {0x33, Bytes(16, 0x33)}, {0x34, Bytes(16, 0x34)}, {0x35, Bytes(16, 0x35)}};
std::shared_ptr<Sim::QjSam> qjSam(std::set<uint8_t> aesCards) {
  auto sam = std::make_shared<Sim::QjSam>();
  sam->keys().cardMaster = QjMasterKeys;
  sam->keys().aesCards = std::move(aesCards);
  sam->balances().valueBal = 10000;
  sam->balances().samTransSN = 40;
  return sam;
}
// The keys the QJ SAM derives for a card of centre `idCenter`, key version `vkset` and id
// `cardId`: the card id the seeds' card information files give.
Json qjCardKeys(uint8_t idCenter, uint8_t vkset, const Bytes& cardId, std::vector<uint8_t> entries) {
  Json keys = {key(Bytes(16, 0)), key(Bytes(16, 0))};
  for (uint8_t entry : entries)
    keys.push_back(key(Sim::QjSam::cardKey(QjMasterKeys.at(entry), idCenter, vkset, cardId)));
  return keys;
}

void irvaCard(Device& device) {
  const auto valueOf = [](unsigned k, uint32_t upper) {
    return valueFile(k << 12 | k << 8 | k << 4, upper, 1);
  };
  Json app{{"keySettings", 0x0Fu},
           {"keySettings2", 0x05u},
           {"keys", qjCardKeys(1, 1, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, {0x33, 0x34, 0x35})},
           {"files",
            {{"2", dataFile(0, 0xE000, 48, 0)},
             {"4", dataFile(1, 0xE220, 50, 1)},
             {"16", dataFile(1, 0xE440, 64, 1)},
             {"5", valueOf(4, 100000)},
             {"12", valueOf(4, 1000)},
             {"13", valueOf(4, 1000)},
             {"14", valueOf(4, 0x7FFFFFFF)},
             {"15", valueOf(4, 0x7FFFFFFF)},
             {"26", valueOf(3, 0x7FFFFFFF)},
             {"27", dataFile(0, 0xE000, 32, 0)},
             {"20", cyclicFile(0xE330, 38, 11, 1)},
             {"6", cyclicFile(0xE000, 52, 11, 0)}}}};
  device.card().loadState(cardWith("415431", std::move(app)));
  device.addSam(SamKind::QJ, qjSam({}));
}

void zelCard(Device& device) {
  Json app{{"keySettings", 0x0Fu},
           {"keySettings2", 0x84u},
           {"keys", qjCardKeys(3, 2, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, {0x33, 0x34})},
           {"files",
            {{"2", dataFile(0, 0xE000, 48, 0)},
             {"4", dataFile(1, 0xE220, 50, 1)},
             {"6", cyclicFile(0xE000, 52, 21, 0)},
             {"26", valueFile(0x3330, 0x7FFFFFFF, 1)},
             {"27", dataFile(0, 0xE000, 32, 0)}}}};
  device.card().loadState(cardWith("314C5A", std::move(app)));
  device.addSam(SamKind::QJ, qjSam({0x33, 0x34}));
}

// A new card made by the layout's own create: with the maker's SAM, or without a SAM (the
// development card of the layouts that have one).
std::function<void(Device&)> createdBy(
    std::string name, bool withMakerSam,
    Sim::DesfireCard::Generation generation = Sim::DesfireCard::Generation::Ev1) {
  return [=](Device& device) {
    device.useCard(Fuzz::newDesfireCard(generation));
    if (withMakerSam) device.addSam(SamKind::Mifare, Fuzz::makerSam());
    if (!device.activate(nullptr)) throw std::runtime_error("no card");
    auto reader = device.reader(name);
    if (!reader || !reader->create(false)) throw std::runtime_error(name + ": create fails");
  };
}

void veltroAccCard(Device& device) {
  const Bytes applicationKey(16, 0x5A);
  VeltroAcc::applicationKey().set("5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A");
  device.card().loadState(cardWith("F1EEF0", {{"keySettings", 0x0Bu},
                                              {"keySettings2", 0x01u},
                                              {"keys", {key(applicationKey)}},
                                              {"files", Json::object()}}));
}

// A layout's device, and its card and SAMs as issued, restored before each run.
struct Layout {
  std::string name;
  Device device{std::make_shared<Sim::DesfireCard>(Sim::DesfireCard::Generation::Ev1)};
  Device::State issued;
};

std::vector<Layout>& layouts() {
  static std::vector<Layout> all = [] {
    Fuzz::registerDesfireLayouts();

    std::vector<Layout> list(14);
    const std::vector<std::pair<std::string, std::function<void(Device&)>>> issues{
        {"IrvaDESv1", irvaCard},
        {"ZelDES", zelCard},
        {"DunevaDES", createdBy("DunevaDES", false, Sim::DesfireCard::Generation::Ev2)},
        {"PinexDESv1", createdBy("PinexDESv1", false)},
        {"TVLMv1", createdBy("TVLMv1", false)},
        {"Veltro", createdBy("Veltro", false)},
        {"VeltroFac", createdBy("VeltroFac", false)},
        {"VeltroAcc", veltroAccCard},
        {"OrvoDESv1", createdBy("OrvoDESv1", true)},
        {"OrvoDESv2", createdBy("OrvoDESv2", true)},
        {"OrvoDESv3", createdBy("OrvoDESv3", true)},
        {"OrvoDESv4", createdBy("OrvoDESv4", true)},
        {"OrvoABT", createdBy("OrvoABT", true)},
        {"PXW", createdBy("PXW", true)},
    };
    for (size_t n = 0; n < issues.size(); ++n) {
      list[n].name = issues[n].first;
      issues[n].second(list[n].device);
      list[n].issued = list[n].device.save();
    }
    return list;
  }();
  return all;
}

// ---- The input's files ----

Bytes filled(Fuzz::Input& in, size_t size) {
  Bytes bytes = in.bytes(size);
  bytes.resize(size, 0);
  return bytes;
}
void changeSome(Fuzz::Input& in, Bytes& bytes) {
  for (int n = in.byte() % 4 + 1; n > 0 && !bytes.empty(); --n) {
    const size_t at = in.u16() % bytes.size();
    bytes[at] = in.byte();
  }
}

// Per file: 0 keeps it; 1 fills it from the input (data and records of the file's sizes);
// 2 changes a few of its bytes. A value file takes a value within its limits for 1 and 2.
void fillFile(Fuzz::Input& in, Json& file) {
  const uint8_t treatment = in.byte() % 3;
  if (treatment == 0) return;
  if (file.contains("data")) {
    Bytes data = Sim::bytesAt(file, "data");
    if (treatment == 1)
      data = filled(in, data.size());
    else
      changeSome(in, data);
    file["data"] = Sim::bytesToJson(data);
  } else if (file.contains("value")) {
    const int64_t lower = int32_t(file["lower"].get<uint32_t>()),
                  upper = int32_t(file["upper"].get<uint32_t>());
    const uint32_t drawn = in.u32();
    file["value"] = uint32_t(int32_t(lower + int64_t(drawn % uint64_t(upper - lower + 1))));
  } else if (file.contains("records")) {
    const size_t recordSize = file["recordSize"].get<size_t>();
    const size_t maxRecords = file["maxRecords"].get<size_t>();
    Json records = Json::array();
    if (treatment == 1) {
      for (size_t n = in.byte() % (maxRecords + 1); n > 0; --n)
        records.push_back(Sim::bytesToJson(filled(in, recordSize)));
    } else {
      for (const auto& r : file["records"]) {
        Bytes record = Sim::bytesAt(Json{{"r", r}}, "r");
        changeSome(in, record);
        records.push_back(Sim::bytesToJson(record));
      }
    }
    file["records"] = records;
  }
}
void fillFiles(Fuzz::Input& in, Json& card) {
  for (auto& [aid, application] : card["applications"].items())
    for (auto& [number, file] : application["files"].items()) fillFile(in, file);
}

}  // namespace hostile_desfire_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hostile_desfire_fuzz;
  Fuzz::Input in(data, size);
  auto& all = layouts();
  Layout& layout = all[in.byte() % all.size()];
  const bool alterSams = in.flag();

  const unsigned usageLogs = in.byte() % 12;
  const unsigned topupLogs = in.byte() % 12;

  Device::State state = layout.issued;
  fillFiles(in, state.card);
  try {
    layout.device.restore(state);
  } catch (const Sim::StateError&) {
    return 0;
  }
  if (!layout.device.activate(alterSams ? &in : nullptr)) return 0;
  auto reader = layout.device.reader(layout.name);
  if (!reader) return 0;
  if (auto card = reader->read(usageLogs, topupLogs)) {
    reader->write(card->data());
    reader->read(usageLogs, topupLogs);
  }
  layout.device.activate(nullptr);
  return 0;
}
