// A man in the middle between the product's DESFire command set and a DESFire EV1 or EV2
// card model: every answer may pass, lose or gain bytes, have bits flipped, be replaced, be
// an earlier answer again or not come at all. Whatever it does, a read that succeeds in a
// MACed or enciphered session must give exactly what the card holds.
#include <cstdio>
#include <cstdlib>

#include "NFC/Protocols/DESFire.h"
#include "NFC/Protocols/DESFireEV2.h"
#include "fuzz/support/FedChips.h"
#include "sim/models/cards/DesfireCard.h"

using NFC::DESFire;

namespace {
namespace desfire_mitm_fuzz {

constexpr int kMaxOperations = 24;
constexpr uint32_t kAid = 0xA1B2C3;
const Sim::Bytes kKey(16, 0x42);  // both application keys, AES

// The card's files: a MACed and an enciphered data file and a MACed value file, all read
// with key 1.
struct Content {
  uint8_t file;
  DESFire::FileCommSet mode;
  Sim::Bytes data;
};

Sim::Bytes pattern(size_t n, uint8_t seed) {
  Sim::Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + seed);
  return bytes;
}

const std::vector<Content>& contents() {
  static const std::vector<Content> files = {{1, DESFire::MACed, pattern(100, 1)},
                                             {2, DESFire::Enciphered, pattern(70, 2)}};
  return files;
}
constexpr uint8_t kValueFile = 3;
constexpr uint32_t kValue = 123456;

std::shared_ptr<Sim::DesfireCard> makeCard(bool ev2) {
  auto card = std::make_shared<Sim::DesfireCard>(ev2 ? Sim::DesfireCard::Generation::Ev2
                                                     : Sim::DesfireCard::Generation::Ev1);
  Sim::Json files = Sim::Json::object();
  for (const Content& c : contents())
    files[std::to_string(c.file)] = {
        {"type", 0u}, {"commSet", unsigned{c.mode}}, {"access", 0x1111u}, {"data", Sim::toHex(c.data)}};
  files[std::to_string(kValueFile)] = {{"type", 2u},         {"commSet", 1u},       {"access", 0x1111u},
                                       {"lower", 0u},        {"upper", 1000000u},   {"value", kValue},
                                       {"limitedCredit", 0u}, {"limitedCreditEnabled", false},
                                       {"freeGetValue", false}};
  Sim::Json state = card->saveState();
  state["applications"]["A1B2C3"] = {
      {"keySettings", 0x0Fu},
      {"keySettings2", 0x82u},
      {"keys", {{{"value", Sim::toHex(kKey)}, {"version", 0u}}, {{"value", Sim::toHex(kKey)}, {"version", 0u}}}},
      {"files", files}};
  card->loadState(state);
  return card;
}

// The card as the reader sees it through the man in the middle.
class Middle : public Sim::CardModel {
 public:
  Middle(Fuzz::Input& input, std::shared_ptr<Sim::DesfireCard> card) : m_input(input), m_card(std::move(card)) {}

  Sim::CardIdentity identity() const override { return m_card->identity(); }
  Sim::CardLink link() const override { return m_card->link(); }
  Sim::Json saveState() const override { return m_card->saveState(); }
  void loadState(const Sim::Json& state) override { m_card->loadState(state); }

 protected:
  std::optional<Sim::Bytes> respond(const Sim::Bytes& command) override {
    std::optional<Sim::Bytes> answer = m_card->exchange(command).frame;
    const uint8_t action = m_input.byte();
    if (action < 0xA0 || !answer) return remember(answer);
    Sim::Bytes& bytes = *answer;
    switch (action % 6) {
      case 0:
        if (!bytes.empty()) {
          const size_t at = m_input.byte() % bytes.size();
          bytes[at] ^= static_cast<uint8_t>(1 << (m_input.byte() % 8));
        }
        break;
      case 1:
        bytes.resize(std::min<size_t>(bytes.size(), m_input.byte()));
        break;
      case 2:
        bytes.push_back(m_input.byte());
        break;
      case 3:
        bytes = m_input.chunk();
        break;
      case 4:
        if (m_earlier) return m_earlier;
        break;
      default:
        return std::nullopt;
    }
    return remember(answer);
  }
  // The outer card's power cycle, activation included, is the inner one's.
  void powerOff() override { m_card->activate(); }

 private:
  std::optional<Sim::Bytes> remember(const std::optional<Sim::Bytes>& answer) {
    if (answer) m_earlier = answer;
    return answer;
  }

  Fuzz::Input& m_input;
  std::shared_ptr<Sim::DesfireCard> m_card;
  std::optional<Sim::Bytes> m_earlier;
};

void expect(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "a read through the man in the middle succeeded with data the card does not hold: %s\n", what);
  std::abort();
}

// Parameters are drawn one statement at a time, so a corpus file replays alike whatever
// order a compiler evaluates a call's arguments in. The session counts from a successful
// authentication while every command since has succeeded: a select, a failed command or a
// failed authentication ends it (the card ends it on any error too).
void operate(Fuzz::Input& in, DESFire& tag, NFC::DESFireEV2* ev2) {
  bool session = false;
  for (int i = 0; i < kMaxOperations && !in.empty(); ++i) {
    const uint8_t operation = in.byte();
    const uint8_t choice = in.byte();
    switch (operation % 5) {
      case 0:
        tag.selectApplication(choice & 1 ? 0 : kAid);
        session = false;
        break;
      case 1: {
        const Sim::Bytes key = choice & 2 ? Sim::Bytes(16, 0x00) : kKey;
        const DESFire::Error result = ev2 && (choice & 4) ? ev2->authenticateEV2First(choice & 1, key)
                                                          : tag.authenticate(choice & 1, key);
        session = result == DESFire::Success;
        break;
      }
      case 2:
      case 3: {
        const Content& file = contents()[choice % contents().size()];
        const uint32_t offset = in.byte() % 110;
        const uint32_t length = in.byte() % 110;
        Sim::Bytes data;
        const bool read =
            tag.readData(file.file, offset, length, data, file.mode == DESFire::Enciphered) == DESFire::Success;
        if (read && session) {
          expect(offset < file.data.size() && offset + length <= file.data.size(), "read past the file's end");
          const size_t end = length ? offset + length : file.data.size();
          expect(data == Sim::Bytes(file.data.begin() + offset, file.data.begin() + end), "file data");
        }
        session = session && read;
        break;
      }
      default: {
        uint32_t value = 0;
        const bool read = tag.getValue(kValueFile, value, false) == DESFire::Success;
        if (read && session) expect(value == kValue, "value");
        session = session && read;
      }
    }
  }
}

}  // namespace desfire_mitm_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace desfire_mitm_fuzz;
  static const bool quiet = (Fuzz::quietLog(), true);
  (void)quiet;
  Fuzz::Input in(data, size);
  const bool isEv2 = in.flag();
  auto driver = std::make_shared<Sim::Driver>(0);
  driver->placeCard(std::make_shared<Middle>(in, makeCard(isEv2)));
  int type = 0;
  Sim::Bytes uid, ats;
  if (!driver->searchTag(type, uid, ats, 0)) return 0;
  auto channel = std::make_shared<NFC::ISO14443>(driver);
  std::shared_ptr<DESFire> tag;
  NFC::DESFireEV2* ev2 = nullptr;
  if (isEv2) {
    auto made = std::make_shared<NFC::DESFireEV2>(channel, uid, ats);
    ev2 = made.get();
    tag = made;
  } else {
    tag = std::make_shared<DESFire>(channel, uid, ats);
  }
  operate(in, *tag, ev2);
  return 0;
}
