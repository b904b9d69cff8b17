#include "Korvel/Cards/DunevaLUCv2/CardReader.h"

#include "Korvel/Cards/DunevaLUC/Fields.h"
#include "core/Log.h"

namespace DunevaLUCv2 {

namespace {
constexpr int LockPage = 2;
constexpr size_t LockByte0 = 2;
}  // namespace

const DunevaLUC::Policy& CardReader::policy() {
  static const DunevaLUC::Policy second{
      TemplateName, 28, 36, DunevaLUC::ticketFields("contract/contractExpirationOrStoredValue", true), true};
  return second;
}

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const Sams& sams) : TicketReader(policy(), std::move(tag), sams) {}

std::shared_ptr<CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, const Sams& sams) {
  return std::make_shared<CardReader>(std::move(tag), sams);
}

int CardReader::readCardVersion(const std::shared_ptr<NFC::Ultralight>& ultralight) {
  if (!ultralight) return FirstVersion;
  std::vector<uint8_t> page;
  const auto error = ultralight->read(LockPage, page);
  if (error != NFC::Ultralight::None || page.size() <= LockByte0) {
    LinuxLib::Log::error("[%04d] ERROR  %s", LockPage, NFC::Ultralight::errorToStr(error).c_str());
    return FirstVersion;
  }
  return page[LockByte0] & VersionMark ? SecondVersion : FirstVersion;
}

}  // namespace DunevaLUCv2
