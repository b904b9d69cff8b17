#include "fuzz/support/FedLine.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include "sim/models/readers/ElatecFraming.h"

namespace Fuzz {

namespace {

// How long the host may take between an answer and its next command; longer means it waits
// for the rest of an answer cut short. The first command comes after the port is opened.
constexpr int kNextCommandMs = 20;
constexpr int kFirstCommandMs = 2000;

}  // namespace

FedLine::FedLine(Input& answers) : m_answers(answers) {
  m_master = posix_openpt(O_RDWR | O_NOCTTY);
  if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0 || ::pipe(m_stop) != 0) return;
  m_path = ptsname(m_master);
  m_thread = std::thread([this] { run(); });
}

FedLine::~FedLine() {
  if (m_thread.joinable()) {
    const char stop = 1;
    (void)::write(m_stop[1], &stop, 1);
    m_thread.join();
  }
  for (int fd : {m_master, m_stop[0], m_stop[1]})
    if (fd >= 0) ::close(fd);
}

Bytes FedLine::nextAnswer() {
  const uint8_t form = m_answers.byte();
  const Bytes payload = m_answers.chunk();
  if (form & 1) return payload;
  static const Sim::ElatecFraming::Kind kinds[] = {Sim::ElatecFraming::Binary, Sim::ElatecFraming::BinaryCrc,
                                                   Sim::ElatecFraming::Ascii, Sim::ElatecFraming::AsciiCrc};
  return Sim::ElatecFraming(kinds[(form >> 1) % 4]).frame(payload, form & 0x80);
}

void FedLine::run() {
  int wait = kFirstCommandMs;
  while (!m_answers.empty()) {
    pollfd fds[2] = {{m_master, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
    if (::poll(fds, 2, wait) <= 0 || fds[1].revents || !(fds[0].revents & POLLIN)) break;
    uint8_t command[4096];
    if (::read(m_master, command, sizeof command) <= 0) break;
    const Bytes answer = nextAnswer();
    if (!answer.empty() && ::write(m_master, answer.data(), answer.size()) < 0) break;
    wait = kNextCommandMs;
  }
  // The hang-up: the host's reads and writes fail from here on.
  ::close(m_master);
  m_master = -1;
}

}  // namespace Fuzz
