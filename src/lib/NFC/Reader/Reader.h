#pragma once
// The single entry point of the NFC layer: finds out which reader device is attached by
// probing the reader families in turn (or takes a driver that is already open), keeps the
// driver, builds the contactless
// channel and one channel per SAM slot on it, and turns search results into tag objects and
// powered SAMs into SAM objects of the right class. Keeps its last failure as an NFC::Error.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "NFC/Common/Driver.h"
#include "NFC/Common/Error.h"
#include "NFC/Common/ISO14443.h"
#include "NFC/Common/ISO7816.h"
#include "NFC/Common/SAM.h"
#include "NFC/Common/Selection.h"
#include "NFC/Common/Tag.h"
#include "NFC/Reader/ReaderFamily.h"

namespace NFC {

class Reader {
 public:
  // Probes the families the product knows.
  Reader();
  // Probes these families instead, in this order.
  explicit Reader(std::vector<ReaderFamily> families);
  // Opens at once; the result shows in isOpen() and error().
  Reader(const std::string& device, int baudRate);
  // Built on a driver that is open already, as open(driver).
  explicit Reader(std::shared_ptr<Driver> driver);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool open(const std::string& device, int baudRate) { return openDevice(device, baudRate); }
  bool openDevice(const std::string& device, int baudRate);
  // Takes an open driver instead of probing, then goes on as openDevice does after its probe.
  bool open(std::shared_ptr<Driver> driver);
  // The probe: the first driver family that answers on `device`, or null.
  std::shared_ptr<Driver> makeDevice(const std::string& device, int baudRate);
  bool close() { return closeDevice(); }
  bool closeDevice();
  // A live question to the device.
  bool isOpen() const;

  std::string type() const;
  std::string manufacturer() const;
  std::string model() const;
  std::string firmware() const;
  std::string deviceUID() const;
  std::string appUpdateResult() const;
  std::string sysUpdateResult() const;
  int numberOfLEDs() const;
  int numberOfSlots() const;

  bool enableRF();
  bool disableRF();
  bool beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime);
  bool setLEDs(uint8_t mask);
  void setScreen(Driver::Screen screen);
  bool setTagTypes(uint32_t lfTypes, uint32_t hfTypes);
  bool updateFirmware(const std::string& file, bool& rebootRequired, const Driver::Progress& progress);

  // A search's answer (none without a driver) and, when it found a card, its tag.
  struct SearchResult {
    Driver::Search answer = Driver::Search::NoAnswer;
    std::shared_ptr<Tag> tag;
  };
  SearchResult search(int timeout);
  // The tag of a card found; none for an empty field and for a reader that did not answer alike.
  std::shared_ptr<Tag> searchTag(int timeout);
  // The driver's steps of a search that leaves its caller free between them.
  Driver::SearchStep searchStep() const { return m_driver ? m_driver->searchStep() : Driver::SearchStep{}; }
  std::shared_ptr<Tag> makeTag(int type, const Bytes& uid, const Bytes& ats);

  std::shared_ptr<ISO14443> iso14443() { return m_iso14443; }
  std::shared_ptr<ISO7816> iso7816(int slot);
  bool isSlotEmpty(int slot);
  std::shared_ptr<SAM> turnOnSam(int slot);
  bool turnOffSam(int slot);
  std::shared_ptr<SAM> makeSAM(std::shared_ptr<ISO7816> channel, const Bytes& atr);

  const Error& error() const { return m_error; }
  void setError(const std::string& operation, int code, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void setError(const std::string& operation, int code, const std::string& text);

 private:
  static constexpr int kFailure = -1;  // the one code the facade records

  // Closes and lets go of the held driver.
  void dropDriver();
  // The start beep, then the channels on the driver; an empty driver fails.
  bool start(std::shared_ptr<Driver> driver);
  // The first family on this kind of line that answers on `device`, or null.
  std::shared_ptr<Driver> probe(ReaderFamily::Line line, const std::string& device, int baudRate);
  // The tag class of the card's type, completed with its select answers.
  std::shared_ptr<Tag> makeTag(const Selection& card);
  std::shared_ptr<Tag> makeTagClass(const Selection& card);
  // The driver's info field, or an empty text without a driver.
  std::string infoText(std::string Driver::Info::*field) const;

  std::vector<ReaderFamily> m_families;
  std::shared_ptr<Driver> m_driver;
  std::shared_ptr<ISO14443> m_iso14443;
  std::map<int, std::shared_ptr<ISO7816>> m_iso7816;
  Error m_error;
};

}  // namespace NFC
