#include "net/SerialSettings.h"

#include <algorithm>
#include <array>
#include <utility>

namespace LinuxLib::SerialSettings {

namespace {

constexpr std::array<std::pair<unsigned, speed_t>, 17> kSpeeds{{
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {500000, B500000},
    {576000, B576000},
    {921600, B921600},
    {1000000, B1000000},
    {1152000, B1152000},
    {1500000, B1500000},
    {2000000, B2000000},
    {2500000, B2500000},
    {3000000, B3000000},
    {3500000, B3500000},
    {4000000, B4000000},
}};

tcflag_t characterSize(int dataBits) {
  switch (dataBits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

tcflag_t parityFlags(int parity) {
  switch (parity) {
    case 1:
      return PARENB;
    case 2:
      return PARENB | PARODD;
    default:
      return 0;
  }
}

}  // namespace

speed_t speedCode(unsigned baudRate) {
  auto found = std::find_if(kSpeeds.begin(), kSpeeds.end(), [&](auto& e) { return e.first == baudRate; });
  return found == kSpeeds.end() ? B9600 : found->second;
}

unsigned baudRateOf(speed_t code) {
  auto found = std::find_if(kSpeeds.begin(), kSpeeds.end(), [&](auto& e) { return e.second == code; });
  return found == kSpeeds.end() ? 9600 : found->first;
}

void setSpeed(termios& settings, speed_t code) {
  settings.c_cflag = (settings.c_cflag & ~(CBAUD | CIBAUD)) | code;
}

void setReadTimeout(termios& settings, int ms) {
  settings.c_cc[VMIN] = ms == -1 ? 1 : 0;
  settings.c_cc[VTIME] = ms == -1 || ms == 0 ? 0 : std::clamp(ms / 100, 1, 255);
}

bool readTimeoutOf(const termios& settings, int& ms) {
  const cc_t vmin = settings.c_cc[VMIN], vtime = settings.c_cc[VTIME];
  if (vmin == 1 && vtime == 0) {
    ms = -1;
  } else if (vmin == 0) {
    ms = vtime * 100;
  } else {
    return false;
  }
  return true;
}

termios line(unsigned baudRate, int readTimeoutMs, int dataBits, int stopBits, int parity) {
  termios settings{};
  settings.c_iflag = IGNPAR;
  settings.c_cflag = CREAD | CLOCAL | characterSize(dataBits) | parityFlags(parity);
  if (stopBits == 2) settings.c_cflag |= CSTOPB;
  setSpeed(settings, speedCode(baudRate));
  setReadTimeout(settings, readTimeoutMs);
  return settings;
}

}  // namespace LinuxLib::SerialSettings
