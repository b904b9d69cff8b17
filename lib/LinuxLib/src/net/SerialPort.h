#pragma once
// A terminal device in raw mode: the byte transport of the serial readers. Reads wait by
// the terminal's own VMIN/VTIME mechanism, so the finest read time-out is 0.1 s. Nothing
// throws: operations report by their result and keep the last system error number.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace LinuxLib {

class SerialPort {
 public:
  SerialPort();
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Read timeout in ms: -1 blocks for the first byte, 0 never waits, other values wait
  // that long (in tenths of a second, 0.1 s to 25.5 s) for a byte. Data bits 5 to 7, else
  // 8; stop bits 2, else 1; parity 1 even, 2 odd, else none. Speeds outside the table run
  // at 9600. An open port is closed first.
  bool open(const std::string& device, int baudRate, int readTimeoutMs, int dataBits, int stopBits,
            int parity);
  // Applies the line settings at once and discards pending input.
  bool configure(int baudRate, int readTimeoutMs, int dataBits, int stopBits, int parity);
  // Restores the settings found at open. The port counts as closed afterwards even when
  // the system reports an error, since Linux releases the descriptor in any case.
  bool close();

  bool setBaudrate(unsigned baudRate);
  bool getBaudrate(unsigned& baudRate);
  bool setReadTimeout(int ms);
  // Leaves ms unchanged for VMIN/VTIME pairs this port never sets.
  bool getReadTimeout(int* ms);
  bool setLowLatency(bool on);
  bool getLowLatency(bool& on);

  // One byte, or -1 on a time-out or failure (a failure keeps its error).
  int read();
  // Up to count bytes; fewer when a read times out, none on a failure (error kept).
  std::vector<uint8_t> readBytes(unsigned count);
  // One read of up to 250 bytes; the buffer is cut to what arrived. 0 on failure.
  int readBytes(std::vector<uint8_t>& buffer);
  int readBytes(std::string& buffer);
  // Appends bytes up to the delimiter, dropping CR and LF; false on a time-out or failure.
  bool getline(std::string& line, char delimiter);
  // The bytes up to a CR or LF. A CR LF or LF CR pair ends one line, also when its second
  // half arrives only after this call returned: the next getline() skips it.
  std::string getline();

  int write(uint8_t byte);
  int writeBytes(const std::string& bytes);
  int writeBytes(const std::vector<uint8_t>& bytes);

  // Bytes ready to read, the one kept back by getline() included.
  int available();
  bool flush();
  bool drain();
  // Switching RTS off waits until the transmitter is empty, so the last byte goes out.
  bool SetRTS(bool on);

  int getUnderlying() const;
  int error() const;
  std::string errorStr() const;
  // The device went away (an I/O error or a hang-up, as when a USB reader is unplugged): every
  // exchange fails until the port is opened again.
  bool lost() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace LinuxLib
