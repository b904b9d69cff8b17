#pragma once
// The raw-mode line settings of a serial port, built from the port's parameters. Kept
// apart from the port so the framing can be checked where a device would not keep it
// (a pseudo terminal always reports 8 data bits and no parity).

#include <termios.h>

namespace LinuxLib::SerialSettings {

// The speed code of a baud rate; rates outside the table give B9600.
speed_t speedCode(unsigned baudRate);
// The baud rate of a speed code; codes outside the table read as 9600.
unsigned baudRateOf(speed_t code);
// One speed for both directions: the input speed bits are cleared.
void setSpeed(termios& settings, speed_t code);
// -1: VMIN 1, VTIME 0 (wait for a byte); 0: both 0 (never wait); else VMIN 0 and
// VTIME ms / 100 clamped to 1..255.
void setReadTimeout(termios& settings, int ms);
// The read timeout VMIN and VTIME stand for, or false for a pair no port sets.
bool readTimeoutOf(const termios& settings, int& ms);
// Raw mode (no echo, no signals, no translation, no flow control) with the framing asked:
// data bits 5 to 7 (else 8), 2 stop bits (else 1), parity 1 even, 2 odd (else none).
termios line(unsigned baudRate, int readTimeoutMs, int dataBits, int stopBits, int parity);

}  // namespace LinuxLib::SerialSettings
