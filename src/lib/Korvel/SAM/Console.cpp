#include "Korvel/SAM/Console.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace KST {

namespace {

// Echo off for as long as it lives, on a terminal only; the old settings come back at the end.
class NoEcho {
 public:
  explicit NoEcho(int fd) : m_fd(fd) {
    if (fd < 0 || !::isatty(fd) || ::tcgetattr(fd, &m_saved) != 0) return;
    termios quiet = m_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    m_active = ::tcsetattr(fd, TCSANOW, &quiet) == 0;
  }
  ~NoEcho() {
    if (m_active) ::tcsetattr(m_fd, TCSANOW, &m_saved);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;
  bool active() const { return m_active; }

 private:
  int m_fd;
  termios m_saved{};
  bool m_active = false;
};

}  // namespace

Console::Console(std::istream& in, std::ostream& out, std::ostream& err, int terminal)
    : m_in(in), m_out(out), m_err(err), m_terminal(terminal) {}

Console& Console::standard() {
  static Console console(std::cin, std::cout, std::cerr, STDIN_FILENO);
  return console;
}

bool Console::readLine(std::string& line) {
  line.clear();
  return static_cast<bool>(std::getline(m_in, line));
}

LinuxLib::Variant Console::input(const std::string& prompt) {
  m_out << prompt << std::flush;
  std::string line;
  readLine(line);
  return LinuxLib::Variant(line);
}

bool Console::secretInput(const std::string& prompt, std::string& answer) {
  bool read = false;
  {
    const NoEcho quiet(m_terminal);
    m_out << prompt << std::flush;
    read = readLine(answer);
    // The operator's line end was not echoed either.
    if (quiet.active()) m_out << std::endl;
  }
  return read;
}

}  // namespace KST
