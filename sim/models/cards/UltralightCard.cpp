#include "sim/models/cards/UltralightCard.h"

#include "sim/models/common/Crypto.h"

namespace Sim {

namespace {

constexpr uint8_t NakInvalid = 0x00, NakCrc = 0x01, NakCounter = 0x04;
constexpr uint8_t TearingValid = 0xBD;

size_t pagesOf(UltralightCard::Variant v) {
  switch (v) {
    case UltralightCard::Variant::Ultralight:
      return 16;
    case UltralightCard::Variant::UltralightC:
      return 48;
    case UltralightCard::Variant::Ev1Mf0ul11:
      return 20;
    case UltralightCard::Variant::Ev1Mf0ul21:
      return 41;
  }
  return 16;
}

const char* nameOf(UltralightCard::Variant v) {
  switch (v) {
    case UltralightCard::Variant::Ultralight:
      return "Ultralight";
    case UltralightCard::Variant::UltralightC:
      return "UltralightC";
    case UltralightCard::Variant::Ev1Mf0ul11:
      return "MF0UL11";
    case UltralightCard::Variant::Ev1Mf0ul21:
      return "MF0UL21";
  }
  return "";
}

// Static lock bits of page 2: bit of lock byte 0/1 that locks a page, and the block-lock bit
// that freezes that lock bit.
struct StaticLock {
  size_t byte;
  uint8_t bit;
  uint8_t blockBit;
};

std::optional<StaticLock> staticLockOf(size_t page) {
  if (page == 3) return StaticLock{2, 0x08, 0x01};
  if (page >= 4 && page <= 7) return StaticLock{2, uint8_t(0x10 << (page - 4)), 0x02};
  if (page >= 8 && page <= 15)
    return StaticLock{3, uint8_t(1 << (page - 8)), uint8_t(page <= 9 ? 0x02 : 0x04)};
  return std::nullopt;
}

}  // namespace

UltralightCard::UltralightCard(Variant variant, Bytes uid)
    : m_variant(variant), m_pages(pagesOf(variant) * 4, 0) {
  if (uid.size() != 7) throw std::invalid_argument("an Ultralight UID has 7 bytes");
  m_pages[0] = uid[0];
  m_pages[1] = uid[1];
  m_pages[2] = uid[2];
  m_pages[3] = 0x88 ^ uid[0] ^ uid[1] ^ uid[2];
  for (size_t i = 0; i < 4; ++i) m_pages[4 + i] = uid[3 + i];
  m_pages[8] = uid[3] ^ uid[4] ^ uid[5] ^ uid[6];
  m_pages[9] = 0x48;
  if (variant == Variant::UltralightC) {
    m_pages[42 * 4] = 0x30;  // AUTH0 beyond the memory: nothing protected
    const std::string factoryKey = "BREAKMEIFYOUCAN!";
    std::copy(factoryKey.begin(), factoryKey.end(), m_pages.begin() + 44 * 4);
  }
  if (isEv1()) {
    size_t cfg = configPage() * 4;
    m_pages[cfg + 3] = 0xFF;                                     // AUTH0
    m_pages[cfg + 5] = 0x05;                                     // VCTID
    for (size_t i = 0; i < 4; ++i) m_pages[cfg + 8 + i] = 0xFF;  // PWD
    m_torn.fill(false);
  }
}

CardIdentity UltralightCard::identity() const {
  Bytes uid = concat(slice(m_pages, 0, 3), slice(m_pages, 4, 4));
  return {uid, 0x0044, 0x00, {}};
}

Bytes UltralightCard::page(size_t number) const {
  return slice(m_pages, number * 4, 4);
}

void UltralightCard::powerOff() {
  m_idle = false;
  m_authenticated = false;
  m_challenge.reset();
  m_compatibilityWrite.reset();
}

size_t UltralightCard::configPage() const {
  return m_variant == Variant::Ev1Mf0ul11 ? 0x10 : 0x25;
}

size_t UltralightCard::readablePages() const {
  return m_variant == Variant::UltralightC ? 44 : pageCount();
}

size_t UltralightCard::protectedFrom() const {
  if (m_variant == Variant::UltralightC) return m_pages[42 * 4];
  if (isEv1()) return m_pages[configPage() * 4 + 3];
  return SIZE_MAX;
}

bool UltralightCard::readProtected() const {
  if (m_variant == Variant::UltralightC) return !(m_pages[43 * 4] & 0x01);
  if (isEv1()) return m_pages[(configPage() + 1) * 4] & 0x80;
  return false;
}

bool UltralightCard::locked(size_t page) const {
  auto lock = staticLockOf(page);
  return lock && (m_pages[8 + lock->byte] & lock->bit);
}

void UltralightCard::checkRead(size_t page) const {
  if (page >= protectedFrom() && readProtected() && !m_authenticated) throw Refusal{NakInvalid};
}

Bytes UltralightCard::pageForReading(size_t page) const {
  // The password and its acknowledge read as zeros.
  if (isEv1() && page >= configPage() + 2) return Bytes(4, 0);
  return this->page(page);
}

Bytes UltralightCard::key() const {
  // Each half is stored with its bytes in reverse order.
  Bytes k(16);
  for (size_t i = 0; i < 8; ++i) {
    k[i] = m_pages[44 * 4 + 7 - i];
    k[8 + i] = m_pages[46 * 4 + 7 - i];
  }
  return k;
}

std::optional<Bytes> UltralightCard::respond(const Bytes& frame) {
  if (m_idle) return std::nullopt;
  try {
    const std::optional<Bytes> framed = commandOf(frame);
    if (!framed) throw Refusal{NakCrc};
    const Bytes& command = *framed;
    if (isHalt(command)) {
      m_idle = true;
      return std::nullopt;
    }
    return dispatch(command);
  } catch (const Refusal& r) {
    fallBack();
    return Bytes{r.nak};
  }
}

void UltralightCard::afterForcedStatus(const Bytes& status) {
  if (status.size() == 1 && status[0] != Ack) fallBack();
}

void UltralightCard::fallBack() {
  m_idle = true;
  m_authenticated = false;
  m_challenge.reset();
  m_compatibilityWrite.reset();
}

Bytes UltralightCard::dispatch(const Bytes& c) {
  if (m_compatibilityWrite) {
    uint8_t address = *m_compatibilityWrite;
    m_compatibilityWrite.reset();
    if (c.size() != 16) throw Refusal{NakInvalid};
    return write(address, slice(c, 0, 4));
  }
  bool ev1 = isEv1();
  bool ulc = m_variant == Variant::UltralightC;
  switch (c[0]) {
    case 0x30:
      if (c.size() == 2) return read(c[1]);
      break;
    case 0xA2:
      if (c.size() == 6) return write(c[1], slice(c, 2, 4));
      break;
    case 0xA0:
      if (c.size() == 2 && c[1] < pageCount() && c[1] > 1) {
        m_compatibilityWrite = c[1];
        return {Ack};
      }
      break;
    case 0x3A:
      if (ev1 && c.size() == 3) return fastRead(c[1], c[2]);
      break;
    case 0x60:
      if (ev1 && c.size() == 1)
        return withCrc({0x00, 0x04, 0x03, 0x01, 0x01, 0x00,
                        uint8_t(m_variant == Variant::Ev1Mf0ul11 ? 0x0B : 0x0E), 0x03});
      break;
    case 0x39:
      if (ev1 && c.size() == 2) return readCounter(c[1]);
      break;
    case 0xA5:
      if (ev1 && c.size() == 6) return incrementCounter(c[1], readLE(c, 2, 3));
      break;
    case 0x3E:
      if (ev1 && c.size() == 2 && c[1] < 3) return withCrc({m_torn[c[1]] ? uint8_t(0x00) : TearingValid});
      break;
    case 0x3C:
      if (ev1 && c.size() == 2 && c[1] == 0x00) return withCrc(m_signature);
      break;
    case 0x1B:
      if (ev1 && c.size() == 5) return passwordAuth(slice(c, 1, 4));
      break;
    case 0x4B:
      if (ev1 && c.size() == 21) return withCrc({m_pages[(configPage() + 1) * 4 + 1]});
      break;
    case 0x1A:
      if (ulc && c.size() == 2 && c[1] == 0x00) return authenticateStart();
      break;
    case 0xAF:
      if (ulc && c.size() == 17 && m_challenge) return authenticateFinish(slice(c, 1, 16));
      break;
  }
  throw Refusal{NakInvalid};
}

Bytes UltralightCard::read(uint8_t address) {
  if (address >= readablePages()) throw Refusal{NakInvalid};
  // The chip rolls over to page 0 at the end of its memory. Before the password or key is
  // given, a read-protected area ends that memory: a READ from AUTH0 on is refused, and one
  // below it rolls over just before AUTH0 (the READ of the MF0ICU2 and MF0ULx1 data sheets).
  size_t end = readablePages();
  if (readProtected() && !m_authenticated && protectedFrom() < end) {
    if (address >= protectedFrom()) throw Refusal{NakInvalid};
    end = protectedFrom();
  }
  Bytes data;
  for (size_t i = 0; i < 4; ++i) data = concat(data, pageForReading((address + i) % end));
  return withCrc(data);
}

Bytes UltralightCard::fastRead(uint8_t first, uint8_t last) {
  if (first > last || last >= pageCount()) throw Refusal{NakInvalid};
  Bytes data;
  for (size_t p = first; p <= last; ++p) {
    checkRead(p);
    data = concat(data, pageForReading(p));
  }
  return withCrc(data);
}

Bytes UltralightCard::write(uint8_t address, const Bytes& data) {
  if (address < 2 || address >= pageCount()) throw Refusal{NakInvalid};
  if (address >= protectedFrom() && !m_authenticated) throw Refusal{NakInvalid};
  if (locked(address)) throw Refusal{NakInvalid};
  size_t at = size_t(address) * 4;
  Bytes updated(m_pages.begin() + at, m_pages.begin() + at + 4);
  size_t dynamicLockPage = m_variant == Variant::UltralightC ? 40 : m_variant == Variant::Ev1Mf0ul21 ? 36 : 0;
  if (address == 2) {
    // Lock bits only gain bits, and the block-lock bits freeze theirs.
    uint8_t lock0 = data[2], lock1 = data[3];
    if (updated[2] & 0x01) lock0 &= ~0x08;
    if (updated[2] & 0x02) {
      lock0 &= ~0xF0;
      lock1 &= ~0x03;
    }
    if (updated[2] & 0x04) lock1 &= ~0xFC;
    updated[2] |= lock0;
    updated[3] |= lock1;
  } else if (address == 3 || address == dynamicLockPage) {
    for (size_t i = 0; i < 4; ++i) updated[i] |= data[i];  // OTP and dynamic lock bits only gain bits
  } else if (m_variant == Variant::UltralightC && address == 41) {
    // The 16-bit one-way counter grows by the value written.
    uint32_t next = readLE(updated, 0, 2) + readLE(data, 0, 2);
    if (next > 0xFFFF) throw Refusal{NakInvalid};
    updated[0] = uint8_t(next);
    updated[1] = uint8_t(next >> 8);
  } else if (isEv1() && address >= configPage() && address <= configPage() + 1 &&
             (m_pages[(configPage() + 1) * 4] & 0x40)) {
    throw Refusal{NakInvalid};  // configuration locked for good
  } else {
    const size_t userEnd = dynamicLockPage ? dynamicLockPage : isEv1() ? configPage() : pageCount();
    if (address >= 4 && address < userEnd && updated == data) countIdleWrite();
    updated = data;
  }
  // Power lost during the write leaves the first half of the page programmed.
  nvWrite([&] { std::copy(updated.begin(), updated.begin() + 2, m_pages.begin() + at); });
  std::copy(updated.begin(), updated.end(), m_pages.begin() + at);
  return {Ack};
}

Bytes UltralightCard::readCounter(uint8_t number) {
  if (number > 2) throw Refusal{NakInvalid};
  Bytes value;
  appendLE(value, m_counters[number], 3);
  return withCrc(value);
}

Bytes UltralightCard::incrementCounter(uint8_t number, uint32_t amount) {
  if (number > 2) throw Refusal{NakInvalid};
  // The counter stops at its maximum: an increment beyond it is refused and changes nothing.
  if (m_counters[number] + amount > 0xFFFFFF) throw Refusal{NakCounter};
  // Anti-tearing: a torn increment keeps the old value and raises the tearing flag.
  nvWrite([&] { m_torn[number] = true; });
  m_counters[number] += amount;
  m_torn[number] = false;
  return {Ack};
}

Bytes UltralightCard::passwordAuth(const Bytes& password) {
  size_t cfg1 = (configPage() + 1) * 4;
  uint8_t limit = m_pages[cfg1] & 0x07;
  if (limit && m_failedPasswords >= (1u << limit)) throw Refusal{NakInvalid};
  if (password != page(configPage() + 2)) {
    nvWrite();
    ++m_failedPasswords;
    throw Refusal{NakInvalid};
  }
  if (m_failedPasswords) {
    nvWrite();
    m_failedPasswords = 0;
  }
  m_authenticated = true;
  return withCrc(slice(page(configPage() + 3), 0, 2));
}

Bytes UltralightCard::authenticateStart() {
  Bytes rndB = random().bytes(8);
  Bytes challenge = Crypto::encryptCbc(Crypto::Cipher::TwoKeyTdes, key(), Bytes(8, 0), rndB);
  m_authenticated = false;
  m_challenge = std::make_pair(rndB, challenge);
  return withCrc(concat({0xAF}, challenge));
}

Bytes UltralightCard::authenticateFinish(const Bytes& token) {
  auto [rndB, iv] = *m_challenge;
  m_challenge.reset();
  // 3DES-CBC whose chaining runs on through the exchange: the token continues from ek(RndB),
  // the answer from the token's last block.
  Bytes plain = Crypto::decryptCbc(Crypto::Cipher::TwoKeyTdes, key(), iv, token);
  if (slice(plain, 8, 8) != rotateLeft(rndB)) throw Refusal{NakInvalid};
  Bytes answer = Crypto::encryptCbc(Crypto::Cipher::TwoKeyTdes, key(), slice(token, 8, 8),
                                    rotateLeft(slice(plain, 0, 8)));
  m_authenticated = true;
  return withCrc(concat({0x00}, answer));
}

Json UltralightCard::saveState() const {
  Json state = {{"kind", "ultralight"}, {"variant", nameOf(m_variant)}, {"pages", bytesToJson(m_pages)}};
  if (isEv1()) {
    state["counters"] = m_counters;
    state["tearing"] = m_torn;
    state["signature"] = bytesToJson(m_signature);
    state["failedPasswords"] = m_failedPasswords;
  }
  return state;
}

void UltralightCard::loadState(const Json& state) {
  if (!state.is_object() || state.value("kind", "") != "ultralight")
    throw StateError("not an Ultralight card state");
  std::optional<Variant> variant;
  for (Variant v : {Variant::Ultralight, Variant::UltralightC, Variant::Ev1Mf0ul11, Variant::Ev1Mf0ul21})
    if (state.value("variant", "") == nameOf(v)) variant = v;
  if (!variant) throw StateError("'variant' names no Ultralight chip");
  UltralightCard loaded(*variant);
  loaded.m_pages = bytesAt(state, "pages", pagesOf(*variant) * 4);
  if (loaded.isEv1()) {
    const Json& counters = arrayAt(state, "counters");
    const Json& tearing = arrayAt(state, "tearing");
    if (counters.size() != 3 || tearing.size() != 3) throw StateError("an EV1 has three counters");
    for (size_t i = 0; i < 3; ++i) {
      if (!counters[i].is_number_unsigned() || counters[i].get<uint64_t>() > 0xFFFFFF ||
          !tearing[i].is_boolean())
        throw StateError("counter " + std::to_string(i) + " is not a 24-bit value with a tearing flag");
      loaded.m_counters[i] = counters[i].get<uint32_t>();
      loaded.m_torn[i] = tearing[i].get<bool>();
    }
    loaded.m_signature = bytesAt(state, "signature", 32);
    loaded.m_failedPasswords = numberAt(state, "failedPasswords");
  }
  m_variant = loaded.m_variant;
  m_pages = loaded.m_pages;
  m_counters = loaded.m_counters;
  m_torn = loaded.m_torn;
  m_signature = loaded.m_signature;
  m_failedPasswords = loaded.m_failedPasswords;
  powerOff();
}

}  // namespace Sim
