// ctest-labels: transfer
// The framing layer of the ZMODEM engine: check values, escaping, and headers and
// subpackets read back through a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "zmodem/libzmodem/zm.h"
#include "zmodem/libzmodem/zm_blklen.h"
#include "zmodem/libzmodem/zm_crc.h"

namespace {
namespace zmodem_engine_test {

std::vector<uint8_t> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

TEST(ZmodemCrc, CheckValuesOfTheCatalogue) {
  const auto& checksums = TestSupport::vectors()["checksums"];
  auto input = TestSupport::fromHex(checksums["input"]);
  // CRC-16/XMODEM of "123456789" is 0x31C3 (CRC catalogue; python: binascii.crc_hqx(b"123456789", 0)).
  EXPECT_EQ(zm_crc16(input.data(), input.size()), 0x31C3);
  uint32_t crc32 = zm_crc32(input.data(), input.size());
  EXPECT_EQ(
      TestSupport::toHex({uint8_t(crc32 >> 24), uint8_t(crc32 >> 16), uint8_t(crc32 >> 8), uint8_t(crc32)}),
      checksums["crc32_iso_hdlc"]["check"].get<std::string>());
}

// Expected line bytes for 1 MiB, worked by hand from the cost model (n = T / L blocks,
// f = (n(L + 18) + L + 18) / B failures, cost = T + f(L + 38) + 18n + 18).
TEST(ZmodemBlockLength, CostModel) {
  const long mib = 1048576;
  struct Case {
    long total, length, bytesPerError, cost;
  } cases[] = {
      {mib, 32, 100, 2785298},    // n 32768, f 16384
      {mib, 64, 100, 2713876},    // n 16384, f 13107
      {mib, 1024, 1000, 2201242}, // n 1024, f 1062
      {mib, 1024, 50000, 1089328},
      {4096, 64, 100, 10672},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zm_block_cost(c.total, c.length, c.bytesPerError), c.cost)
        << c.length << " bytes, an error every " << c.bytesPerError;
}

// One record through a transfer's life: two empty subpackets, the start length, the
// maximum while the line is clean, halving on error counts with bit 1 set, and the
// cheapest length for the measured error rate, growing at most to double at a time.
TEST(ZmodemBlockLength, AdaptsToTheErrorsSeen) {
  zm_block_stats stats{};
  stats.total_bytes = 1048576;
  struct Step {
    int errors;
    long sent;
    size_t length;
    const char* why;
  } steps[] = {
      {0, 0, 0, "first choice: empty"},
      {0, 0, 0, "second choice: empty"},
      {0, 0, 1024, "start length"},
      {0, 1024, 1024, "start length"},
      {0, 2048, 1024, "start length"},
      {0, 3072, 1024, "start length"},
      {0, 4096, 1024, "start length"},
      {0, 5120, 1024, "no error: maximum"},
      {1, 6144, 1024, "new count without bit 1: kept"},
      {1, 1000, 128, "one error in 1000 bytes: 128 costs least"},
      {1, 1002, 128, "rate within 3 bytes: kept"},
      {2, 1100, 64, "new count with bit 1: halved"},
      {3, 1200, 32, "new count with bit 1: halved"},
      {3, 150000, 64, "clean line would take 1024: at most double"},
      {3, 150100, 128, "still growing"},
      {3, 150200, 256, "still growing"},
      {4, 150300, 256, "new count without bit 1: kept"},
      {4, 400, 64, "an error every 100 bytes: 64 costs least"},
      {6, 500, 32, "halved"},
      {7, 600, 32, "halving below 64 gives the minimum"},
      {7, 650, 64, "count kept: measured again, floor of 100 bytes per error, 64 costs least"},
      {7, 700, 64, "rate within 3 bytes: kept"},
  };
  for (const auto& step : steps)
    EXPECT_EQ(zm_next_block_length(&stats, step.errors, step.sent), step.length) << step.why;
}

TEST(ZmodemCrc, Crc32RegisterOverDataAndItsCrcEndsAtTheResidue) {
  auto data = bytes("123456789");
  uint32_t crc = zm_crc32(data.data(), data.size());
  uint32_t reg = 0xFFFFFFFFu;
  for (uint8_t b : data) reg = UPDC32(b, reg);
  for (int i = 0; i < 4; ++i) reg = UPDC32(uint8_t(crc >> (8 * i)), reg);
  EXPECT_EQ(reg, 0xDEBB20E3u);
}

// A session writing into a pipe, and one reading what was written.
class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(m_pipe), 0);
    fcntl(m_pipe[0], F_SETFL, O_NONBLOCK);
    zm_init(m_writer.get(), -1, m_pipe[1], 1);
    zm_init(m_reader.get(), m_pipe[0], -1, 1);
  }
  void TearDown() override {
    close(m_pipe[0]);
    close(m_pipe[1]);
  }
  std::vector<uint8_t> written() {
    zm_flush(m_writer.get());
    std::vector<uint8_t> out(1 << 16);
    ssize_t n = read(m_pipe[0], out.data(), out.size());
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
  }

  int m_pipe[2];
  std::unique_ptr<zm_session> m_writer = std::make_unique<zm_session>();
  std::unique_ptr<zm_session> m_reader = std::make_unique<zm_session>();
};

using ZmodemEscaping = Loop;

TEST_F(ZmodemEscaping, EveryByteWithControlEscaping) {
  for (int c = 0; c < 256; ++c) {
    zm_put_escaped_char(m_writer.get(), uint8_t(c));
    // Flow control, ZDLE and DLE with either parity, and every other control byte.
    bool escaped = (c & 0x60) == 0;
    std::vector<uint8_t> expected =
        escaped ? std::vector<uint8_t>{0x18, uint8_t(c ^ 0x40)} : std::vector<uint8_t>{uint8_t(c)};
    EXPECT_EQ(written(), expected) << "byte " << c;
  }
}

TEST_F(ZmodemEscaping, MinimalSetWithoutControlEscaping) {
  m_writer->escape_ctl = 0;
  zm_build_escape_table(m_writer.get());
  const std::vector<int> always{0x10, 0x11, 0x13, 0x18, 0x90, 0x91, 0x93};
  for (int c = 0; c < 256; ++c) {
    m_writer->last_sent = 'x';
    zm_put_escaped_char(m_writer.get(), uint8_t(c));
    bool escaped = std::find(always.begin(), always.end(), c) != always.end();
    std::vector<uint8_t> expected =
        escaped ? std::vector<uint8_t>{0x18, uint8_t(c ^ 0x40)} : std::vector<uint8_t>{uint8_t(c)};
    EXPECT_EQ(written(), expected) << "byte " << c;
  }
  // CR goes plain, but not right after '@' (a modem's "@CR" would be a command).
  for (uint8_t cr : {0x0D, 0x8D}) {
    zm_put_escaped_char(m_writer.get(), 'a');
    zm_put_escaped_char(m_writer.get(), cr);
    zm_put_escaped_char(m_writer.get(), '@');
    zm_put_escaped_char(m_writer.get(), cr);
    EXPECT_EQ(written(), (std::vector<uint8_t>{'a', cr, '@', 0x18, uint8_t(cr ^ 0x40)}));
  }
}

TEST_F(Loop, HexRequestHeaderIsTheKnownByteString) {
  zm_set_header_payload(m_writer.get(), 0);
  zm_send_hex_header(m_writer.get(), ZRQINIT);
  EXPECT_EQ(written(), bytes("**\x18"
                             "B00000000000000\r\x8a\x11"));
  // ZFIN and ZACK end without XON.
  zm_send_hex_header(m_writer.get(), ZFIN);
  EXPECT_EQ(written().back(), 0x8a);
}

TEST_F(Loop, HeadersAndSubpacketsRoundTripWithBothCrcs) {
  std::vector<uint8_t> payload(1024);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  for (int crc32 : {0, 1}) {
    SCOPED_TRACE(crc32 ? "CRC-32" : "CRC-16");
    m_writer->use_crc32 = crc32;
    zm_set_header_payload(m_writer.get(), 0x12345678);
    zm_send_binary_header(m_writer.get(), ZDATA);
    zm_send_data(m_writer.get(), payload.data(), payload.size(), ZCRCW);
    zm_set_header_payload(m_writer.get(), 0x00ABCDEF);
    zm_send_hex_header(m_writer.get(), ZRPOS);

    ASSERT_EQ(zm_get_header(m_reader.get()), ZDATA);
    EXPECT_EQ(zm_header_value(m_reader.get()), 0x12345678u);
    EXPECT_EQ(m_reader->rx_frame_crc32, crc32);
    std::vector<uint8_t> received(2048);
    size_t length = 0;
    EXPECT_EQ(zm_receive_data(m_reader.get(), received.data(), received.size(), &length), ZCRCW);
    received.resize(length);
    EXPECT_EQ(received, payload);
    ASSERT_EQ(zm_get_header(m_reader.get()), ZRPOS);
    EXPECT_EQ(zm_header_value(m_reader.get()), 0x00ABCDEFu);
  }
}

TEST_F(Loop, CorruptedSubpacketFailsItsCrc) {
  m_writer->use_crc32 = 1;
  zm_set_header_payload(m_writer.get(), 0);
  zm_send_binary_header(m_writer.get(), ZDATA);
  zm_send_data(m_writer.get(), bytes("payload").data(), 7, ZCRCE);
  auto frame = written();
  frame[frame.size() - 8] ^= 0x01;  // a data byte ('a' is sent plain)
  ASSERT_EQ(write(m_pipe[1], frame.data(), frame.size()), ssize_t(frame.size()));
  ASSERT_EQ(zm_get_header(m_reader.get()), ZDATA);
  std::vector<uint8_t> received(64);
  size_t length = 0;
  EXPECT_EQ(zm_receive_data(m_reader.get(), received.data(), received.size(), &length), ZM_ERROR);
}

TEST_F(Loop, FiveCansCancel) {
  zm_send_cancel(m_writer.get());
  EXPECT_EQ(zm_get_header(m_reader.get()), ZCAN);
}

TEST_F(Loop, SilenceIsATimeoutAndAClosedLinkIsLost) {
  EXPECT_EQ(zm_get_header(m_reader.get()), ZM_TIMEOUT);
  close(m_pipe[1]);
  m_pipe[1] = open("/dev/null", O_WRONLY);
  EXPECT_EQ(zm_get_header(m_reader.get()), ZM_CARRIER_LOST);
}

}  // namespace zmodem_engine_test
}  // namespace
