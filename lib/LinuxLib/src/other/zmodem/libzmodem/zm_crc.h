/* The two frame check sequences of ZMODEM. */
#ifndef ZM_CRC_H
#define ZM_CRC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const uint16_t zm_crc16_table[256];
extern const uint32_t zm_crc32_table[256];

/* CRC-16/XMODEM: polynomial 0x1021, MSB first, initial 0, no final xor. */
#define updcrc(byte, crc) ((uint16_t)(((crc) << 8) ^ zm_crc16_table[(((crc) >> 8) ^ (byte)) & 0xFF]))
/* CRC-32 (IEEE 802.3), reflected; the register starts at 0xFFFFFFFF and is sent inverted. */
#define UPDC32(byte, crc) (zm_crc32_table[((crc) ^ (byte)) & 0xFF] ^ ((crc) >> 8))

uint16_t zm_crc16(const uint8_t* data, size_t length);
/* Final value, inverted: the CRC-32 as transmitted. */
uint32_t zm_crc32(const uint8_t* data, size_t length);

#ifdef __cplusplus
}
#endif

#endif
