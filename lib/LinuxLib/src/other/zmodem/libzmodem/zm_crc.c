#include "zm_crc.h"

#define CRC16_ROW(n) CRC16_ENTRY(n), CRC16_ENTRY(n + 1), CRC16_ENTRY(n + 2), CRC16_ENTRY(n + 3)
#define CRC32_ROW(n) CRC32_ENTRY(n), CRC32_ENTRY(n + 1), CRC32_ENTRY(n + 2), CRC32_ENTRY(n + 3)

/* Tables built at compile time from the polynomials, one bit step at a time. Each step names
   its operand twice, not three times: eight nested steps then expand to 2^8 copies of it, not
   3^8, which took the compiler over a minute. */
#define C16(x) ((uint16_t)(((x) << 1) ^ ((((x) >> 15) & 1) * 0x1021)))
#define CRC16_ENTRY(n) C16(C16(C16(C16(C16(C16(C16(C16((uint16_t)((n) << 8)))))))))
#define C32(x) (((x) >> 1) ^ (((x)&1) * 0xEDB88320u))
#define CRC32_ENTRY(n) C32(C32(C32(C32(C32(C32(C32(C32((uint32_t)(n)))))))))

#define ROWS16(n) CRC16_ROW(n), CRC16_ROW(n + 4), CRC16_ROW(n + 8), CRC16_ROW(n + 12)
#define ROWS32(n) CRC32_ROW(n), CRC32_ROW(n + 4), CRC32_ROW(n + 8), CRC32_ROW(n + 12)

const uint16_t zm_crc16_table[256] = {
    ROWS16(0),   ROWS16(16),  ROWS16(32),  ROWS16(48),  ROWS16(64),  ROWS16(80),  ROWS16(96),  ROWS16(112),
    ROWS16(128), ROWS16(144), ROWS16(160), ROWS16(176), ROWS16(192), ROWS16(208), ROWS16(224), ROWS16(240)};

const uint32_t zm_crc32_table[256] = {
    ROWS32(0),   ROWS32(16),  ROWS32(32),  ROWS32(48),  ROWS32(64),  ROWS32(80),  ROWS32(96),  ROWS32(112),
    ROWS32(128), ROWS32(144), ROWS32(160), ROWS32(176), ROWS32(192), ROWS32(208), ROWS32(224), ROWS32(240)};

uint16_t zm_crc16(const uint8_t* data, size_t length) {
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) crc = updcrc(data[i], crc);
  return crc;
}

uint32_t zm_crc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) crc = UPDC32(data[i], crc);
  return ~crc;
}
