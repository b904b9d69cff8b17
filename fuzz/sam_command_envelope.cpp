// SAM command texts from other devices: a request is either refused with code -1 or read into
// a request that reads back the same from its own text; its arguments then go through the
// MIFARE and the QJ command handlers (on SAMs without a slot, so nothing is sent), which must
// answer without failing inside. The same text read as a reply never throws.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Korvel/SAM/MqttHandler.h"
#include "Korvel/SAM/QJMqttHandler.h"
#include "Korvel/SAM/SamCommandProtocol.h"
#include "fuzz/support/FuzzInput.h"

namespace SamCommand = RFID::SamCommand;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (Fuzz::quietLog(), true);
  (void)quiet;
  static const auto sam = std::make_shared<NFC::MifareSAM>(nullptr, NFC::MifareSAM::ExpectedATR_AV3);
  static const auto qjSam = std::make_shared<NFC::QJsam>(nullptr, NFC::QJsam::ExpectedATR);
  const std::string text(reinterpret_cast<const char*>(data), size);

  (void)SamCommand::readReply(text);

  const SamCommand::ParsedRequest parsed = SamCommand::parseRequest(text);
  if (parsed.error) {
    if (parsed.error.code() != SamCommand::MalformedRequest) std::abort();
    return 0;
  }
  const std::string written = parsed.request.toText();
  const SamCommand::ParsedRequest again = SamCommand::parseRequest(written);
  if (again.error || again.request.toText() != written) {
    std::fprintf(stderr, "request did not read back as written:\n%s\n", written.c_str());
    std::abort();
  }

  nlohmann::json reply;
  const RFID::Error error = RFID::MqttHandler(sam).command(parsed.request.channel, parsed.request.command,
                                                           parsed.request.args, reply);
  switch (error.code()) {
    case SamCommand::Success:
    case SamCommand::SamFailure:
    case SamCommand::NotSupported:
    case SamCommand::InvalidParameter:
      break;
    default:
      std::fprintf(stderr, "unexpected code %d for:\n%s\n", error.code(), written.c_str());
      std::abort();
  }
  (void)SamCommand::compact(SamCommand::reply(error, reply));

  nlohmann::json qjReply;
  const RFID::Error qjError = RFID::QJMqttHandler(qjSam).command(
      parsed.request.channel, parsed.request.command, parsed.request.args, qjReply);
  if (qjError.what() == "Internal Error") {
    std::fprintf(stderr, "QJ handler failed inside for:\n%s\n", written.c_str());
    std::abort();
  }
  (void)SamCommand::compact(SamCommand::reply(qjError, qjReply));
  return 0;
}
