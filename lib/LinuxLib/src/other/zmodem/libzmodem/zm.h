/* The ZMODEM framing layer shared by sender and receiver: headers, data subpackets, the
 * escape table, and buffered, time-limited input and output on two descriptors. */
#ifndef ZM_H
#define ZM_H

#include <stddef.h>
#include <stdint.h>

#include "zm_io.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZPAD '*'
#define ZDLE 0x18
#define ZBIN 'A'
#define ZHEX 'B'
#define ZBIN32 'C'
#define XON 0x11
#define XOFF 0x13
#define CAN 0x18

/* Frame types. */
enum {
  ZRQINIT,
  ZRINIT,
  ZSINIT,
  ZACK,
  ZFILE,
  ZSKIP,
  ZNAK,
  ZABORT,
  ZFIN,
  ZRPOS,
  ZDATA,
  ZEOF,
  ZFERR,
  ZCRC,
  ZCHALLENGE,
  ZCOMPL,
  ZCAN,
  ZFREECNT,
  ZCOMMAND,
  ZSTDERR
};
/* Pseudo frame types and results of the readers. */
#define ZM_CARRIER_LOST (-3)
#define ZM_TIMEOUT (-2)
#define ZM_ERROR (-1)
/* zm_receive_data: five CANs arrived. */
#define ZM_GOTCAN (-4)

/* Subpacket ends. */
#define ZCRCE 'h'
#define ZCRCG 'i'
#define ZCRCQ 'j'
#define ZCRCW 'k'
#define ZRUB0 'l'
#define ZRUB1 'm'

/* Header byte positions. */
#define ZF0 3
#define ZF1 2
#define ZP0 0
#define ZP1 1

/* ZRINIT capabilities (ZF0). */
#define CANFDX 0x01
#define CANOVIO 0x02
#define CANFC32 0x20
#define ESCCTL 0x40
/* ZSINIT flags (ZF0). */
#define TESCCTL 0x40

#define ZM_INPUT_SIZE 4096
#define ZM_OUTPUT_SIZE 8192

typedef struct zm_session {
  int in_fd;
  int out_fd;
  int out_is_socket;
  int out_flags; /* the output's file status flags before the session */
  int broken;    /* the link failed: no further reads or writes */
  uint8_t input[ZM_INPUT_SIZE];
  size_t input_pos, input_len;
  uint8_t output[ZM_OUTPUT_SIZE];
  size_t output_len;

  uint8_t rx_header[4];
  uint8_t tx_header[4];
  int rx_timeout; /* tenths of a second, negative: no limit */
  long line_speed;
  int rx_window;        /* with line_speed: garbage tolerated before a header */
  int escape_ctl;       /* we escape every control character */
  int peer_escapes_ctl; /* the peer escapes them: raw control bytes are noise */
  int use_crc32;        /* binary headers we send carry CRC-32 */
  int rx_frame_crc32;   /* subpackets after the last header received carry CRC-32 */
  int tx_frame_crc32;   /* subpackets after the last header sent carry CRC-32 */
  uint8_t escape_table[256];
  uint8_t last_sent;
  /* Each transfer keeps its own: transfers on other descriptors may run at the same time. */
  zm_terminal terminal; /* the input's settings before the transfer */
  struct timespec file_start;
} zm_session;

/* Writes become non-blocking for the session, so a peer that stops reading costs at most
 * the time-out; zm_deinit() puts the output's flags back. */
void zm_init(zm_session* session, int in_fd, int out_fd, int timeout_seconds);
void zm_deinit(zm_session* session);
/* Rebuilds the escape table after escape_ctl changed. */
void zm_build_escape_table(zm_session* session);

/* Output (buffered; flushed explicitly and by headers as the protocol needs). */
void zm_put_raw(zm_session* session, const void* data, size_t length);
void zm_put_escaped_char(zm_session* session, uint8_t c);
int zm_flush(zm_session* session);
void zm_set_header_payload(zm_session* session, uint32_t value);
void zm_send_hex_header(zm_session* session, int type);
void zm_send_binary_header(zm_session* session, int type);
/* A data subpacket with the CRC kind of the last header sent. */
void zm_send_data(zm_session* session, const uint8_t* data, size_t length, int frame_end);
/* Ten CANs and ten backspaces: the peer abandons the session. */
void zm_send_cancel(zm_session* session);

/* Input. */
int zm_read_byte(zm_session* session, int tenths);
/* Bytes waiting, buffered or on the descriptor. */
int zm_input_pending(zm_session* session);
void zm_discard_input(zm_session* session);
/* Reads the next header: its type, or a negative pseudo type. rx_header holds its bytes. */
int zm_get_header(zm_session* session);
uint32_t zm_header_value(const zm_session* session);
/* Reads one subpacket: the frame end (ZCRCE..ZCRCW) or a negative result. */
int zm_receive_data(zm_session* session, uint8_t* buffer, size_t capacity, size_t* length);

const char* zm_frame_name(int type);

#ifdef __cplusplus
}
#endif

#endif
