#define _GNU_SOURCE
#include "zm.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zm_crc.h"
#include "zm_log.h"

#define GOT_FRAME_END 0x100 /* zdl_read: ZDLE followed by a subpacket end */

static const char* const frame_names[] = {
    "ZRQINIT", "ZRINIT", "ZSINIT", "ZACK", "ZFILE",      "ZSKIP",  "ZNAK", "ZABORT",   "ZFIN",     "ZRPOS",
    "ZDATA",   "ZEOF",   "ZFERR",  "ZCRC", "ZCHALLENGE", "ZCOMPL", "ZCAN", "ZFREECNT", "ZCOMMAND", "ZSTDERR"};

const char* zm_frame_name(int type) {
  switch (type) {
    case ZM_CARRIER_LOST:
      return "Carrier Lost";
    case ZM_TIMEOUT:
      return "TIMEOUT";
    case ZM_ERROR:
      return "ERROR";
    case ZM_GOTCAN:
      return "ZCAN";
    default:
      return type >= 0 && type <= ZSTDERR ? frame_names[type] : "UNKNOWN";
  }
}

void zm_init(zm_session* s, int in_fd, int out_fd, int timeout_seconds) {
  memset(s, 0, sizeof *s);
  s->in_fd = in_fd;
  s->out_fd = out_fd;
  struct stat st;
  s->out_is_socket = fstat(out_fd, &st) == 0 && S_ISSOCK(st.st_mode);
  s->out_flags = fcntl(out_fd, F_GETFL);
  if (s->out_flags >= 0 && !(s->out_flags & O_NONBLOCK)) fcntl(out_fd, F_SETFL, s->out_flags | O_NONBLOCK);
  s->rx_timeout = timeout_seconds < 0 ? -1 : timeout_seconds * 10;
  s->line_speed = 2400;
  s->rx_window = 1400;
  s->escape_ctl = 1;
  zm_build_escape_table(s);
}

void zm_deinit(zm_session* s) {
  zm_flush(s);
  if (s->out_flags >= 0 && !(s->out_flags & O_NONBLOCK)) fcntl(s->out_fd, F_SETFL, s->out_flags);
}

/* 0: plain; 1: always escaped; 2: escaped only after '@' (so "@\r" cannot wake a modem). */
void zm_build_escape_table(zm_session* s) {
  for (int c = 0; c < 256; ++c) {
    uint8_t how = (s->escape_ctl && (c & 0x60) == 0) ? 1 : 0;
    switch (c) {
      case 0x10:
      case XON:
      case XOFF:
      case ZDLE:
      case 0x90:
      case XON | 0x80:
      case XOFF | 0x80:
        how = 1;
        break;
      case '\r':
      case '\r' | 0x80:
        how = s->escape_ctl ? 1 : 2;
        break;
    }
    s->escape_table[c] = how;
  }
}

/* ---- output ---- */

static int write_all(zm_session* s, const uint8_t* data, size_t length) {
  while (length > 0 && !s->broken) {
    /* send() with MSG_NOSIGNAL: a peer that hangs up must not kill the process. */
    ssize_t n =
        s->out_is_socket ? send(s->out_fd, data, length, MSG_NOSIGNAL) : write(s->out_fd, data, length);
    if (n > 0) {
      data += n;
      length -= (size_t)n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p = {s->out_fd, POLLOUT, 0};
      int timeout_ms = s->rx_timeout < 0 ? -1 : s->rx_timeout * 100;
      int ready;
      do ready = poll(&p, 1, timeout_ms);
      while (ready < 0 && errno == EINTR);
      if (ready <= 0) {
        log_error("write failed: %s", ready == 0 ? "the peer stopped reading" : strerror(errno));
        s->broken = 1;
      }
    } else {
      log_error("write failed: %s", n < 0 ? strerror(errno) : "nothing written");
      s->broken = 1;
    }
  }
  return s->broken ? -1 : 0;
}

int zm_flush(zm_session* s) {
  int result = write_all(s, s->output, s->output_len);
  s->output_len = 0;
  return result;
}

static inline void put_byte(zm_session* s, uint8_t c) {
  if (s->output_len == ZM_OUTPUT_SIZE) zm_flush(s);
  s->output[s->output_len++] = c;
}

void zm_put_raw(zm_session* s, const void* data, size_t length) {
  const uint8_t* bytes = data;
  for (size_t i = 0; i < length; ++i) put_byte(s, bytes[i]);
}

void zm_put_escaped_char(zm_session* s, uint8_t c) {
  uint8_t how = s->escape_table[c];
  if (how == 2 && (s->last_sent & 0x7F) != '@') how = 0;
  if (how) {
    put_byte(s, ZDLE);
    c ^= 0x40;
  }
  put_byte(s, c);
  s->last_sent = c;
}

void zm_set_header_payload(zm_session* s, uint32_t value) {
  for (int i = 0; i < 4; ++i) s->tx_header[i] = (uint8_t)(value >> (8 * i));
}

static void put_hex(zm_session* s, uint8_t c) {
  static const char digits[] = "0123456789abcdef";
  put_byte(s, (uint8_t)digits[c >> 4]);
  put_byte(s, (uint8_t)digits[c & 15]);
}

void zm_send_hex_header(zm_session* s, int type) {
  uint16_t crc = updcrc((uint8_t)type, 0);
  zm_put_raw(s,
             "**\x18"
             "B",
             4);
  put_hex(s, (uint8_t)type);
  for (int i = 0; i < 4; ++i) {
    put_hex(s, s->tx_header[i]);
    crc = updcrc(s->tx_header[i], crc);
  }
  put_hex(s, (uint8_t)(crc >> 8));
  put_hex(s, (uint8_t)crc);
  put_byte(s, '\r');
  put_byte(s, '\n' | 0x80);
  if (type != ZFIN && type != ZACK) put_byte(s, XON);
  s->tx_frame_crc32 = 0;
  zm_flush(s);
  log_trace("sent %s", zm_frame_name(type));
}

void zm_send_binary_header(zm_session* s, int type) {
  put_byte(s, ZPAD);
  put_byte(s, ZDLE);
  if (s->use_crc32) {
    put_byte(s, ZBIN32);
    uint32_t crc = UPDC32((uint8_t)type, 0xFFFFFFFFu);
    zm_put_escaped_char(s, (uint8_t)type);
    for (int i = 0; i < 4; ++i) {
      crc = UPDC32(s->tx_header[i], crc);
      zm_put_escaped_char(s, s->tx_header[i]);
    }
    crc = ~crc;
    for (int i = 0; i < 4; ++i) zm_put_escaped_char(s, (uint8_t)(crc >> (8 * i)));
  } else {
    put_byte(s, ZBIN);
    uint16_t crc = updcrc((uint8_t)type, 0);
    zm_put_escaped_char(s, (uint8_t)type);
    for (int i = 0; i < 4; ++i) {
      crc = updcrc(s->tx_header[i], crc);
      zm_put_escaped_char(s, s->tx_header[i]);
    }
    zm_put_escaped_char(s, (uint8_t)(crc >> 8));
    zm_put_escaped_char(s, (uint8_t)crc);
  }
  s->tx_frame_crc32 = s->use_crc32;
  if (type != ZDATA) zm_flush(s);
  log_trace("sent %s", zm_frame_name(type));
}

void zm_send_data(zm_session* s, const uint8_t* data, size_t length, int frame_end) {
  if (s->tx_frame_crc32) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
      crc = UPDC32(data[i], crc);
      zm_put_escaped_char(s, data[i]);
    }
    put_byte(s, ZDLE);
    put_byte(s, (uint8_t)frame_end);
    crc = ~UPDC32((uint8_t)frame_end, crc);
    for (int i = 0; i < 4; ++i) zm_put_escaped_char(s, (uint8_t)(crc >> (8 * i)));
  } else {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
      crc = updcrc(data[i], crc);
      zm_put_escaped_char(s, data[i]);
    }
    put_byte(s, ZDLE);
    put_byte(s, (uint8_t)frame_end);
    crc = updcrc((uint8_t)frame_end, crc);
    zm_put_escaped_char(s, (uint8_t)(crc >> 8));
    zm_put_escaped_char(s, (uint8_t)crc);
  }
  if (frame_end == ZCRCW) {
    put_byte(s, XON);
    zm_flush(s);
  }
}

void zm_send_cancel(zm_session* s) {
  static const uint8_t cancel[] = {CAN, CAN, CAN, CAN, CAN, CAN, CAN, CAN, CAN, CAN,
                                   8,   8,   8,   8,   8,   8,   8,   8,   8,   8};
  s->output_len = 0;
  zm_put_raw(s, cancel, sizeof cancel);
  zm_flush(s);
}

/* ---- input ---- */

static int wait_readable(zm_session* s, int tenths) {
  struct pollfd p = {s->in_fd, POLLIN, 0};
  for (;;) {
    int ready = poll(&p, 1, tenths < 0 ? -1 : tenths * 100);
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

static int fill(zm_session* s, int tenths) {
  if (s->broken) return ZM_CARRIER_LOST;
  int ready = wait_readable(s, tenths);
  if (ready == 0) return ZM_TIMEOUT;
  ssize_t n;
  do n = read(s->in_fd, s->input, sizeof s->input);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ZM_TIMEOUT;
  if (ready < 0 || n <= 0) {
    /* End of file on a socket, EIO on a terminal whose other side has gone. */
    s->broken = 1;
    return ZM_CARRIER_LOST;
  }
  s->input_pos = 0;
  s->input_len = (size_t)n;
  return 0;
}

int zm_read_byte(zm_session* s, int tenths) {
  if (s->input_pos == s->input_len) {
    int result = fill(s, tenths);
    if (result < 0) return result;
  }
  return s->input[s->input_pos++];
}

int zm_input_pending(zm_session* s) {
  if (s->input_pos < s->input_len) return (int)(s->input_len - s->input_pos);
  int waiting = 0;
  if (ioctl(s->in_fd, FIONREAD, &waiting) < 0) {
    struct pollfd p = {s->in_fd, POLLIN, 0};
    waiting = poll(&p, 1, 0) > 0;
  }
  return waiting;
}

void zm_discard_input(zm_session* s) {
  s->input_pos = s->input_len = 0;
  while (!s->broken && wait_readable(s, 0) > 0) {
    if (fill(s, 0) < 0) break;
    s->input_pos = s->input_len = 0;
  }
}

/* One byte of a binary header or subpacket, with ZDLE escapes resolved. */
static int zdl_read(zm_session* s) {
  int c;
  for (;;) {
    c = zm_read_byte(s, s->rx_timeout);
    if (c < 0) return c;
    if (c == ZDLE) break;
    if (c & 0x60) return c;
    if ((c & 0x7F) == XON || (c & 0x7F) == XOFF) continue;
    if (s->peer_escapes_ctl) continue;
    return c;
  }
  for (int cans = 1;;) {
    c = zm_read_byte(s, s->rx_timeout);
    if (c < 0) return c;
    switch (c) {
      case CAN:
        if (++cans >= 5) return ZM_GOTCAN;
        continue;
      case ZCRCE:
      case ZCRCG:
      case ZCRCQ:
      case ZCRCW:
        return c | GOT_FRAME_END;
      case ZRUB0:
        return 0x7F;
      case ZRUB1:
        return 0xFF;
      case XON:
      case XON | 0x80:
      case XOFF:
      case XOFF | 0x80:
        continue;
      default:
        if ((c & 0x60) == 0x40) return c ^ 0x40;
        log_debug("Bad escape sequence %x", c);
        return ZM_ERROR;
    }
  }
}

/* A byte of a hex header: parity dropped, flow control ignored. */
static int hex_char(zm_session* s) {
  for (;;) {
    int c = zm_read_byte(s, s->rx_timeout);
    if (c < 0) return c;
    c &= 0x7F;
    if (c != XON && c != XOFF) return c;
  }
}

static int hex_byte(zm_session* s) {
  int value = 0;
  for (int i = 0; i < 2; ++i) {
    int c = hex_char(s);
    if (c < 0) return c;
    if (c >= '0' && c <= '9')
      c -= '0';
    else if (c >= 'a' && c <= 'f')
      c -= 'a' - 10;
    else
      return ZM_ERROR;
    value = value << 4 | c;
  }
  return value;
}

static int read_hex_header(zm_session* s) {
  uint8_t bytes[7];
  for (int i = 0; i < 7; ++i) {
    int c = hex_byte(s);
    if (c < 0) return c;
    bytes[i] = (uint8_t)c;
  }
  uint16_t crc = zm_crc16(bytes, 5);
  if (crc != (uint16_t)(bytes[5] << 8 | bytes[6])) {
    log_error("Bad CRC");
    return ZM_ERROR;
  }
  /* Swallow CR and LF: they are not noise worth counting. */
  int c = zm_read_byte(s, 10);
  if (c == '\r' || c == ('\r' | 0x80)) zm_read_byte(s, 10);
  memcpy(s->rx_header, bytes + 1, 4);
  s->rx_frame_crc32 = 0;
  return bytes[0];
}

static int read_binary_header(zm_session* s, int crc32) {
  uint8_t bytes[9];
  int length = crc32 ? 9 : 7;
  for (int i = 0; i < length; ++i) {
    int c = zdl_read(s);
    if (c < 0) return c;
    if (c & GOT_FRAME_END) return ZM_ERROR;
    bytes[i] = (uint8_t)c;
  }
  int good = crc32 ? zm_crc32(bytes, 5) == ((uint32_t)bytes[5] | (uint32_t)bytes[6] << 8 |
                                            (uint32_t)bytes[7] << 16 | (uint32_t)bytes[8] << 24)
                   : zm_crc16(bytes, 5) == (uint16_t)(bytes[5] << 8 | bytes[6]);
  if (!good) {
    log_error("Bad CRC");
    return ZM_ERROR;
  }
  memcpy(s->rx_header, bytes + 1, 4);
  s->rx_frame_crc32 = crc32;
  return bytes[0];
}

int zm_get_header(zm_session* s) {
  long garbage_limit = s->rx_window + s->line_speed;
  long garbage = 0;
  int cans = 0;
  int state = 0; /* 0: before '*', 1: after '*', 2: after "*" ZDLE */
  int result;
  for (;;) {
    int c = zm_read_byte(s, s->rx_timeout);
    if (c < 0) {
      result = c;
      break;
    }
    cans = c == CAN ? cans + 1 : 0;
    if (cans >= 5) {
      result = ZCAN;
      break;
    }
    if (state == 2) {
      if (c == ZHEX)
        result = read_hex_header(s);
      else if (c == ZBIN)
        result = read_binary_header(s, 0);
      else if (c == ZBIN32)
        result = read_binary_header(s, 1);
      else {
        state = 0;
        continue;
      }
      if (result == ZM_GOTCAN) result = ZCAN;
      break;
    }
    if ((c & 0x7F) == ZPAD) {
      state = 1;
      continue;
    }
    if (state == 1 && c == ZDLE) {
      state = 2;
      continue;
    }
    state = 0;
    if ((c & 0x7F) == XON || (c & 0x7F) == XOFF) continue;
    if (++garbage > garbage_limit) {
      log_error("Intro message length exceeded");
      result = ZM_ERROR;
      break;
    }
  }
  if (result == ZM_TIMEOUT || result == ZM_CARRIER_LOST || result == ZCAN)
    log_error("Got %s", zm_frame_name(result));
  else
    log_trace("received %s %08x", zm_frame_name(result), (unsigned)zm_header_value(s));
  return result;
}

uint32_t zm_header_value(const zm_session* s) {
  return (uint32_t)s->rx_header[0] | (uint32_t)s->rx_header[1] << 8 | (uint32_t)s->rx_header[2] << 16 |
         (uint32_t)s->rx_header[3] << 24;
}

int zm_receive_data(zm_session* s, uint8_t* buffer, size_t capacity, size_t* length) {
  uint32_t crc32 = 0xFFFFFFFFu;
  uint16_t crc16 = 0;
  *length = 0;
  for (;;) {
    int c = zdl_read(s);
    if (c < 0) return c;
    if (c & GOT_FRAME_END) {
      int frame_end = c & 0xFF;
      uint8_t received[4];
      int crc_length = s->rx_frame_crc32 ? 4 : 2;
      for (int i = 0; i < crc_length; ++i) {
        int b = zdl_read(s);
        if (b < 0) return b;
        if (b & GOT_FRAME_END) return ZM_ERROR;
        received[i] = (uint8_t)b;
      }
      int good;
      if (s->rx_frame_crc32) {
        crc32 = ~UPDC32((uint8_t)frame_end, crc32);
        good = crc32 == ((uint32_t)received[0] | (uint32_t)received[1] << 8 | (uint32_t)received[2] << 16 |
                         (uint32_t)received[3] << 24);
      } else {
        crc16 = updcrc((uint8_t)frame_end, crc16);
        good = crc16 == (uint16_t)(received[0] << 8 | received[1]);
      }
      if (!good) {
        log_error("Bad CRC");
        return ZM_ERROR;
      }
      return frame_end;
    }
    if (*length == capacity) {
      log_error("Data subpacket too long");
      return ZM_ERROR;
    }
    buffer[(*length)++] = (uint8_t)c;
    if (s->rx_frame_crc32)
      crc32 = UPDC32((uint8_t)c, crc32);
    else
      crc16 = updcrc((uint8_t)c, crc16);
  }
}
