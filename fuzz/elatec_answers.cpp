// The Elatec TWN driver on a serial line whose every answer comes from the fuzzer: framing
// detection, the opening queries and each driver operation must turn any bytes into a result.
// The input's first byte says how many of the following bytes choose the operations; the
// rest are the device's answers.
#include "NFC/Drivers/ElatecTWN/Driver.h"
#include "fuzz/support/ChannelOperations.h"
#include "fuzz/support/FedLine.h"

namespace {
namespace elatec_answers_fuzz {

constexpr int kMaxOperations = 24;

// Parameters are drawn one statement at a time, so a corpus file replays alike whatever
// order a compiler evaluates a call's arguments in.
void operate(Fuzz::Input& in, ElatecTWN::Driver& driver) {
  for (int i = 0; i < kMaxOperations && !in.empty(); ++i) {
    const uint8_t operation = in.byte();
    const uint8_t a = in.byte();
    const uint8_t b = in.byte();
    const int slot = a % 3;
    NFC::Bytes rx;
    int sw = 0;
    switch (operation % 16) {
      case 0:
        driver.status();
        driver.reset();
        break;
      case 1:
        driver.setLEDs(a);
        driver.beep(a, 2000, b, b);
        break;
      case 2:
        driver.setTagTypes(a, b);
        driver.disableRF();
        break;
      case 3: {
        int type = 0;
        NFC::Bytes uid, ats;
        driver.searchTag(type, uid, ats, 0);
        break;
      }
      case 4:
        driver.ISO14443_checkPresence();
        driver.ISO14443_getATS(rx);
        break;
      case 5: {
        uint16_t atqa = 0;
        uint8_t sak = 0;
        driver.ISO14443_getATQA(atqa);
        driver.ISO14443_getSAK(sak);
        driver.ISO14443_getATQB(rx);
        break;
      }
      case 6:
      case 7:
      case 8:
      case 9:
      case 10:
        Fuzz::channelOperation(in, driver, operation % 16 - 6, slot, true);
        break;
      case 11: {
        NFC::Driver::CommSettings settings;
        settings.protocol = b & 1;
        settings.parameter = in.byte();
        settings.word1 = in.u16();
        settings.word2 = in.u16();
        driver.ISO7816_setCommSettings(slot, settings);
        break;
      }
      case 12:
        driver.ISO7816_transceive(slot, in.chunk(), rx);
        break;
      case 13: {
        NFC::Driver::TPDUHeader header{0x80, b, 0, 0, in.byte()};
        const NFC::Bytes data = in.chunk();
        driver.ISO7816_exchangeTPDU(slot, header, data.empty() ? nullptr : &data, &rx, sw);
        break;
      }
      case 14: {
        const NFC::Bytes data = in.chunk();
        NFC::Driver::APDUHeader header;
        header.cla = 0x80;
        header.ins = b;
        header.lc = static_cast<uint16_t>(data.size());
        header.le = in.byte();
        header.sendLe = a & 8;
        driver.ISO7816_exchangeAPDU(slot, header, data.empty() ? nullptr : &data, &rx, sw);
        break;
      }
      default:
        driver.info();
    }
  }
}

}  // namespace elatec_answers_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace elatec_answers_fuzz;
  static const bool quiet = (Fuzz::quietLog(), true);
  (void)quiet;
  if (size == 0) return 0;
  const size_t opBytes = std::min<size_t>(data[0], size - 1);
  Fuzz::Input operations(data + 1, opBytes);
  Fuzz::Input answers(data + 1 + opBytes, size - 1 - opBytes);
  Fuzz::FedLine line(answers);
  if (line.devicePath().empty()) return 0;
  ElatecTWN::Driver driver;
  std::string error;
  if (driver.open(line.devicePath(), 115200, &error)) operate(operations, driver);
  driver.close();
  return 0;
}
