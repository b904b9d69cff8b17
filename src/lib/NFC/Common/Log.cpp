#include "NFC/Common/Log.h"

#include <atomic>
#include <cstdarg>

#include "core/Log.h"
#include "core/String.h"

namespace NFC {

namespace {

std::atomic<unsigned> enabledModules{0xFF};

std::string pduHeaderHex(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t p3) {
  return LinuxLib::String::format("%02X%02X%02X%02X%02X", cla, ins, p1, p2, p3);
}

void trace(Log::Module module, const char* direction, std::size_t count, const std::string& hex) {
  Log::print(module, "%s (% 3d) %s", direction, static_cast<int>(count), hex.c_str());
}

}  // namespace

void Log::enable(Module module) {
  enabledModules |= module;
}

void Log::disable(Module module) {
  enabledModules &= ~static_cast<unsigned>(module);
}

bool Log::enabled(Module module) {
  return (enabledModules & module) != 0;
}

std::string Log::prefix(Module module) {
  switch (module) {
    case NFCReader:
      return "[NFCReader] ";
    case NFCCrypto:
      return "[NFCCrypto] ";
    case Card:
      return "[Card]      ";
    case SAM:
      return "[SAM]       ";
    case ISO7816:
      return "[ISO7816]   ";
    case ISO14443:
      return "[ISO14443]  ";
  }
  return "            ";
}

void Log::print(Module module, const char* format, ...) {
  if (!enabled(module)) return;
  const std::string lineFormat = prefix(module) + format;
  va_list args;
  va_start(args, format);
  LinuxLib::Log::vprint(LinuxLib::Log::Debug, lineFormat.c_str(), args);
  va_end(args);
}

void Log::print(Module module, const std::string& text) {
  if (!enabled(module)) return;
  LinuxLib::Log::print(LinuxLib::Log::Debug, prefix(module) + text);
}

std::string Log::maskedHex(const Bytes& bytes, const Mask& hide) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    hex += hide.covers(i, bytes.size()) ? std::string("**") : LinuxLib::String::toHex(&bytes[i], 1);
  return hex;
}

void Log::outgoingPICC(const Bytes& frame, const Mask& hide) {
  if (!enabled(ISO14443)) return;
  trace(ISO14443, ">", frame.size(), maskedHex(frame, hide));
}

void Log::incomingPICC(const Bytes& frame, const Mask& hide) {
  if (!enabled(ISO14443)) return;
  trace(ISO14443, "<", frame.size(), maskedHex(frame, hide));
}

void Log::outgoingPDU(const Driver::TPDUHeader& header, const Bytes* data, const Mask& hide) {
  if (!enabled(ISO7816)) return;
  std::string hex = pduHeaderHex(header.cla, header.ins, header.p1, header.p2, header.p3);
  if (data) hex += maskedHex(*data, hide);
  trace(ISO7816, ">", 5 + (data ? data->size() : 0), hex);
}

void Log::outgoingPDU(const Driver::APDUHeader& header, const Bytes* data, const Mask& hide) {
  if (!enabled(ISO7816)) return;
  std::string hex = pduHeaderHex(header.cla, header.ins, header.p1, header.p2, header.lc & 0xFF);
  if (data) hex += maskedHex(*data, hide);
  if (header.sendLe) hex += LinuxLib::String::format("%02X", header.le & 0xFF);
  trace(ISO7816, ">", 5 + (data ? data->size() : 0) + (header.sendLe ? 1 : 0), hex);
}

void Log::incomingPDU(const Bytes* data, int sw, const Mask& hide) {
  if (!enabled(ISO7816)) return;
  const std::string hex = data ? maskedHex(*data, hide) : std::string();
  print(ISO7816, "< (% 3d) %s%04X", static_cast<int>((data ? data->size() : 0) + 2), hex.c_str(),
        sw & 0xFFFF);
}

}  // namespace NFC
