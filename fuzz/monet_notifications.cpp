// What the Monet terminal sends unasked or in its datagrams, from the fuzzer: B/N-protocol
// bodies and their result field, side-channel frame bodies, and the side channel's stream of
// notifications read by the card detection (taps, screens, other cards' identities) and the
// idle wait, which must turn any bytes into a result code.
// The input's first byte chooses what is fed; the rest is the terminal's bytes.
#include <sys/socket.h>
#include <unistd.h>

#include "NFC/Drivers/Monet/BprotocolReader.h"
#include "NFC/Drivers/Monet/SideChannelReader.h"
#include "fuzz/support/FuzzInput.h"

namespace {
namespace monet_notifications_fuzz {

void notificationStream(const uint8_t* data, size_t size, bool idleWait) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
  // The whole stream is written before the reader starts; the peer's close ends it.
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(ends[1], data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(ends[1]);
  LinuxLib::TCPClient client(ends[0]);
  MonetReader::SideChannelTransport transport(client);
  MonetReader::SideChannelReader reader(transport, {"/nonexistent/tessan.conf", {1, 2, 3, 4}, {}, {}});
  for (int round = 0; round < 8 && client.connected(); ++round) {
    if (idleWait) {
      reader.getIdleMessages(10);
      continue;
    }
    int type = 0;
    MonetReader::Bytes uid, ats;
    MonetReader::Result result;
    std::string token;
    reader.searchTag(type, uid, ats, 10, result, token, round % 2);
  }
  client.close();
}

}  // namespace monet_notifications_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace monet_notifications_fuzz;
  static const bool quiet = (Fuzz::quietLog(), true);
  (void)quiet;
  if (size == 0) return 0;
  const MonetReader::Bytes rest(data + 1, data + size);
  switch (data[0] % 4) {
    case 0: {
      const MonetReader::BprotocolMsg message(rest);
      MonetReader::BprotocolReader::checkMsgResponse(std::make_shared<MonetReader::BprotocolMsg>(message));
      message.serialize();
      break;
    }
    case 1:
      MonetReader::SideChannelReader::checkMsgResponse(MonetReader::SideChannelMsg::make(rest));
      break;
    default:
      notificationStream(rest.data(), rest.size(), data[0] % 4 == 3);
  }
  return 0;
}
