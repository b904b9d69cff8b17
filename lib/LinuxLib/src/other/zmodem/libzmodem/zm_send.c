#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zm.h"
#include "zm_blklen.h"
#include "zm_crc.h"
#include "zm_io.h"
#include "zm_log.h"
#include "zmodem.h"

#define MAX_BLOCK ZM_MAX_BLOCK
#define MAX_ERRORS 30
#define MAX_REPOSITIONS 1000 /* per file: a line that keeps losing data */
#define MAX_ZRQINITS 4
#define BLOCK_RETRIES 10
#define SETTLE_WAIT 1     /* tenths: how long the line must be quiet before a block answers a request */
#define SETTLE_LIMIT 1024 /* bytes dropped at most while waiting for a quiet line */

/* The YMODEM fallback's line bytes. */
#define SOH 0x01
#define STX 0x02
#define EOT 0x04
#define ACK 0x06
#define NAK 0x15
#define CPMEOF 0x1A

enum { FILE_OK, FILE_SKIPPED, FILE_FAILED, FILE_UNREADABLE };
/* What the receiver speaks: unknown until its first answer. */
enum { PROTOCOL_UNKNOWN, PROTOCOL_ZMODEM, PROTOCOL_YMODEM };

/* Process-wide: the very first time-out waiting for a receiver does not repeat ZRQINIT
 * (a receiver started together with us may still be coming up). */
static atomic_int zrqinit_repeat_armed;
/* Process-wide: what the subpacket length has learnt about the line, shared by senders
 * that may run at the same time. */
static zm_block_stats block_stats;
static pthread_mutex_t block_stats_lock = PTHREAD_MUTEX_INITIALIZER;

static size_t next_block_length(int errors, long pos, long size) {
  pthread_mutex_lock(&block_stats_lock);
  block_stats.total_bytes = size;
  size_t length = zm_next_block_length(&block_stats, errors, pos);
  pthread_mutex_unlock(&block_stats_lock);
  return length;
}

typedef struct zm_sender {
  zm_session zs;
  zm_settings settings;
  zm_tick_cb tick;
  zm_complete_cb complete;
  void* user_data;
  int protocol;
  int zrqinits;     /* ZRQINITs sent in this session */
  int ymodem_crc;   /* YMODEM blocks carry CRC-16, else an arithmetic checksum */
  int ymodem_g;     /* YMODEM-g: data blocks are not acknowledged */
  size_t ymodem_length;
  int errors;
  int repositions;
  long last_rpos;
  int interrupted; /* a ZRPOS broke into the data: the next subpacket asks for an ACK */
  /* progress */
  int unreported;
  long last_report_pos;
  long last_rate;
  uint8_t block[MAX_BLOCK];
} zm_sender;

/* The receiver's ZRINIT tells how it wants the data framed. */
static int get_receiver_init(zm_sender* s) {
  zm_session* zs = &s->zs;
  int saved_timeout = zs->rx_timeout;
  int cancels = 0;
  int result = -1;
  zs->rx_timeout = s->settings.header_wait;
  for (int headers = 0; headers < 10 && result < 0; ++headers) {
    int type = zm_get_header(zs);
    switch (type) {
      case ZRINIT: {
        int flags = zs->rx_header[ZF0];
        zs->use_crc32 = (flags & CANFC32) != 0;
        if (flags & ESCCTL) zs->escape_ctl = 1;
        zm_build_escape_table(zs);
        io_mode(zs->in_fd, 2, &zs->terminal);
        result = 0;
        break;
      }
      case ZCHALLENGE:
        memcpy(zs->tx_header, zs->rx_header, 4);
        zm_send_hex_header(zs, ZACK);
        break;
      case ZRQINIT:
        if (zs->rx_header[ZF0] != ZCOMMAND) {
          zm_set_header_payload(zs, 0);
          zm_send_hex_header(zs, ZNAK);
        }
        break;
      case ZCAN:
      case ZM_TIMEOUT:
        if (++cancels >= 2)
          headers = 10;
        else {
          zm_set_header_payload(zs, 0);
          zm_send_hex_header(zs, ZRQINIT);
        }
        break;
      case ZM_CARRIER_LOST:
        headers = 10;
        break;
      default:
        zm_set_header_payload(zs, 0);
        zm_send_hex_header(zs, ZNAK);
    }
  }
  zs->rx_timeout = saved_timeout;
  return result;
}

/* We escape every control character; a receiver that did not ask for it is told so it
 * can drop raw control characters as line noise. */
static int send_escape_init(zm_sender* s) {
  zm_session* zs = &s->zs;
  static const uint8_t attention[1] = {0};
  for (int tries = 0; tries < 20; ++tries) {
    zm_set_header_payload(zs, 0);
    zs->tx_header[ZF0] = TESCCTL;
    zm_send_hex_header(zs, ZSINIT);
    zm_send_data(zs, attention, sizeof attention, ZCRCW);
    int type = zm_get_header(zs);
    if (type == ZACK) return 0;
    if (type == ZCAN || type == ZM_CARRIER_LOST) return -1;
  }
  return -1;
}

static int report_progress(zm_sender* s, const char* name, long pos, long size) {
  double elapsed = timing(&s->zs.file_start, 0);
  long rate = elapsed > 0 ? (long)(pos / elapsed) : 0;
  long eta = rate >= 1 ? (size - pos) / rate : 0;
  s->last_rate = rate;
  s->last_report_pos = pos;
  s->unreported = 0;
  log_debug("Bytes Sent:%7ld/%7ld   BPS:%-8ld ETA %02d:%02d  ", pos, size, rate, (int)(eta / 60),
            (int)(eta % 60));
  if (s->tick(name, pos, size, rate, (int)(eta / 60), (int)(eta % 60), s->user_data)) return 0;
  log_info("sz_transmit_file_contents_by_zmodem: tick callback returns FALSE");
  return -1;
}

static int progress_due(zm_sender* s, long pos) {
  return ++s->unreported > 7 || pos - s->last_report_pos > s->last_rate / 2;
}

/* A ZRPOS during the data: the receiver lost data. Asking again for the offset it asked for
 * last counts as an error, which shortens the subpackets. Requests already waiting are
 * repeats the receiver sent while our old data still arrived: they are dropped. A file
 * gives up after MAX_REPOSITIONS requests. */
static int reposition(zm_sender* s, long* pos, long size) {
  long offset = (long)zm_header_value(&s->zs);
  if (offset > size) return -1;
  if (offset == s->last_rpos) ++s->errors;
  s->last_rpos = offset;
  s->interrupted = 1;
  zm_discard_input(&s->zs); /* repeats of this request, sent while our old data still arrived */
  *pos = offset;
  return ++s->repositions > MAX_REPOSITIONS ? -1 : 0;
}

enum { PHASE_RESTART, PHASE_CONTINUE, PHASE_DONE, PHASE_SKIPPED, PHASE_FAILED };

/* A header that arrived during or right after the data. */
static int handle_data_header(zm_sender* s, int type, long* pos, long size) {
  switch (type) {
    case ZACK:
      return PHASE_CONTINUE;
    case ZRPOS:
      return reposition(s, pos, size) == 0 ? PHASE_RESTART : PHASE_FAILED;
    case ZRINIT:
      return PHASE_DONE;
    case ZSKIP:
      return PHASE_SKIPPED;
    case ZABORT:
    case ZFIN:
    case ZCAN:
    case ZM_TIMEOUT:
    case ZM_CARRIER_LOST:
      return PHASE_FAILED;
    default:
      zm_set_header_payload(&s->zs, 0);
      zm_send_hex_header(&s->zs, ZNAK);
      return ++s->errors > MAX_ERRORS ? PHASE_FAILED : PHASE_RESTART;
  }
}

/* Bytes from the receiver while we stream: usually a ZRPOS after a bad subpacket. */
static int check_reverse_channel(zm_sender* s, long* pos, long size, int* unexpected) {
  zm_session* zs = &s->zs;
  while (zm_input_pending(zs) > 0) {
    int c = zm_read_byte(zs, 0);
    if (c < 0) return c == ZM_CARRIER_LOST ? PHASE_FAILED : PHASE_CONTINUE;
    if ((c & 0x7F) == XOFF) {
      ++*unexpected;
      if (zm_read_byte(zs, s->settings.pause_wait) >= 0) ++*unexpected;
      continue;
    }
    if (c != ZPAD && c != CAN) {
      ++*unexpected;
      continue;
    }
    --zs->input_pos; /* the header reader wants the '*' or CAN back */
    int type = zm_get_header(zs);
    if (type == ZACK) continue;
    zm_send_data(zs, NULL, 0, ZCRCE);
    zm_flush(zs);
    return handle_data_header(s, type, pos, size);
  }
  return PHASE_CONTINUE;
}

static int send_data(zm_sender* s, int fd, const char* name, long pos, long size) {
  zm_session* zs = &s->zs;
  s->repositions = 0;
  for (;;) {
    int unexpected = 0;
    zm_set_header_payload(zs, (uint32_t)pos);
    zm_send_binary_header(zs, ZDATA);
    int phase = PHASE_CONTINUE;
    while (phase == PHASE_CONTINUE) {
      size_t block_length = next_block_length(s->errors, pos, size);
      size_t length = (size_t)(size - pos) < block_length ? (size_t)(size - pos) : block_length;
      if (length && pread(fd, s->block, length, pos) != (ssize_t)length) {
        log_error("cannot read %s: %s", name, strerror(errno));
        return FILE_FAILED;
      }
      int end = pos + (long)length >= size ? ZCRCE : (s->interrupted || unexpected > 3) ? ZCRCW : ZCRCG;
      if (s->tick && progress_due(s, pos) && report_progress(s, name, pos, size) != 0) return FILE_FAILED;
      zm_send_data(zs, s->block, length, end);
      pos += (long)length;
      if (zs->broken) return FILE_FAILED;
      if (end == ZCRCE) break;
      if (end == ZCRCW) {
        s->interrupted = 0;
        for (phase = PHASE_CONTINUE; phase == PHASE_CONTINUE;) {
          int type = zm_get_header(zs);
          if (type == ZACK && (long)zm_header_value(zs) != pos) continue;
          phase = handle_data_header(s, type, &pos, size);
          if (phase == PHASE_CONTINUE) phase = PHASE_RESTART; /* ZACK for this block: new ZDATA */
        }
        break;
      }
      phase = check_reverse_channel(s, &pos, size, &unexpected);
    }
    if (phase == PHASE_RESTART) continue;
    if (phase != PHASE_CONTINUE)
      return phase == PHASE_DONE ? FILE_OK : phase == PHASE_SKIPPED ? FILE_SKIPPED : FILE_FAILED;

    /* End of file: the receiver answers ZRINIT once it has everything. */
    for (phase = PHASE_CONTINUE; phase == PHASE_CONTINUE;) {
      zm_set_header_payload(zs, (uint32_t)pos);
      zm_send_binary_header(zs, ZEOF);
      int type = zm_get_header(zs);
      phase = handle_data_header(s, type, &pos, size);
    }
    if (phase == PHASE_RESTART) continue;
    return phase == PHASE_DONE ? FILE_OK : phase == PHASE_SKIPPED ? FILE_SKIPPED : FILE_FAILED;
  }
}

static uint32_t file_crc(int fd, long length) {
  uint8_t buffer[4096];
  uint32_t crc = 0xFFFFFFFFu;
  long done = 0;
  while (done < length) {
    size_t want = (size_t)(length - done) < sizeof buffer ? (size_t)(length - done) : sizeof buffer;
    ssize_t n = pread(fd, buffer, want, done);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) crc = UPDC32(buffer[i], crc);
    done += n;
  }
  return ~crc;
}

/* The file header both protocols send: the name, a NUL, then size, modification time
 * (octal), mode (octal), serial number, files and bytes left. */
static int file_info(char* info, size_t capacity, const char* name, const struct stat* st, int files_left) {
  int length = snprintf(info, capacity, "%s%c%lu %lo %o 0 %d %ld", name, 0, (unsigned long)st->st_size,
                        (unsigned long)st->st_mtime, (unsigned)st->st_mode, files_left, 0L);
  if (length < 0 || (size_t)length >= capacity) {
    log_error("file name too long: %s", name);
    return -1;
  }
  return length;
}

/* ZFILE with the file's name and attributes; the answer says where to start. */
static int send_file_header(zm_sender* s, int fd, const char* name, const struct stat* st, int files_left,
                            long* start) {
  zm_session* zs = &s->zs;
  char info[MAX_BLOCK];
  int length = file_info(info, sizeof info, name, st, files_left);
  if (length < 0) return FILE_FAILED;
  int resend = 1;
  for (int answers = 0; answers < 20; ++answers) {
    if (resend) {
      zm_set_header_payload(zs, 0);
      zm_send_binary_header(zs, ZFILE);
      zm_send_data(zs, (const uint8_t*)info, (size_t)length + 1, ZCRCW);
      resend = 0;
    }
    int type = zm_get_header(zs);
    switch (type) {
      case ZRPOS:
        *start = (long)zm_header_value(zs);
        if (*start > st->st_size) return FILE_FAILED;
        s->last_rpos = *start;
        return FILE_OK;
      case ZSKIP:
        return FILE_SKIPPED;
      case ZCRC: {
        long n = (long)zm_header_value(zs);
        zm_set_header_payload(zs, file_crc(fd, n > 0 && n < st->st_size ? n : st->st_size));
        zm_send_hex_header(zs, ZCRC);
        break;
      }
      case ZRINIT: /* answers to earlier headers, repeated: the next one is ours */
      case ZACK:
        break;
      case ZNAK:
      case ZM_ERROR:
      case ZM_TIMEOUT:
        resend = 1;
        break;
      default:
        return FILE_FAILED;
    }
  }
  return FILE_FAILED;
}

/* A YMODEM receiver (rb) empties its input right after it asks for a block, so a block
 * sent the moment the request arrives can be thrown away on a loaded machine. Before
 * answering, the line is let go quiet for a moment: what arrives meanwhile (a repeated
 * request) is dropped, up to a bound against a receiver that never stops. */
static void settle(zm_session* zs) {
  zm_discard_input(zs);
  for (int dropped = 0; dropped < SETTLE_LIMIT; ++dropped)
    if (zm_read_byte(zs, SETTLE_WAIT) < 0) return;
}

/* Counts a CAN of the receiver's; the second in a row is its cancel, which it logs. */
static int second_can(int* cans) {
  if (++*cans < 2) return 0;
  log_error("Got %s", zm_frame_name(ZCAN));
  return 1;
}

/* The receiver's first answer, read byte by byte: a ZMODEM header, or the character with
 * which a YMODEM receiver asks for the next pathname block. Also used between YMODEM files
 * and before the block that ends a YMODEM batch. */
static int await_receiver(zm_sender* s) {
  zm_session* zs = &s->zs;
  long garbage = 0;
  int timeouts = 0, cans = 0;
  for (;;) {
    int c = zm_read_byte(zs, s->settings.first_answer_wait);
    if (c == ZM_CARRIER_LOST) {
      log_error("Got %s", zm_frame_name(c));
      return -1;
    }
    if (c == ZM_TIMEOUT) {
      if (++timeouts >= 3) {
        log_error("Timeout on pathname");
        return -1;
      }
      if (s->protocol != PROTOCOL_UNKNOWN) continue;
      if (!atomic_exchange(&zrqinit_repeat_armed, 1)) {
        /* the first time-out in the process */
      } else if (s->zrqinits < MAX_ZRQINITS) {
        zm_set_header_payload(zs, 0);
        zm_send_hex_header(zs, ZRQINIT);
        ++s->zrqinits;
      }
      continue;
    }
    if (c == CAN) {
      if (second_can(&cans)) return -1;
      continue;
    }
    cans = 0;
    switch (c) {
      case NAK:
      case 'C':
      case 'G':
        s->protocol = PROTOCOL_YMODEM;
        s->ymodem_crc = c != NAK;
        s->ymodem_g = c == 'G';
        /* A second request already on its way would be taken for an answer to the next block. */
        settle(zs);
        return PROTOCOL_YMODEM;
      case ZPAD:
      case ZPAD | 0x80:
        if (s->protocol != PROTOCOL_YMODEM) {
          --zs->input_pos; /* the header reader wants the '*' back */
          return PROTOCOL_ZMODEM;
        }
        break;
    }
    if (++garbage > zs->rx_window + zs->line_speed) {
      log_error("Intro message length exceeded");
      return -1;
    }
  }
}

/* One YMODEM block: sector number and its complement, the data, CRC-16 or checksum. */
static void put_block(zm_sender* s, unsigned sector, const uint8_t* data, size_t length) {
  zm_session* zs = &s->zs;
  uint8_t head[3] = {length == 1024 ? STX : SOH, (uint8_t)sector, (uint8_t)~sector};
  zm_put_raw(zs, head, sizeof head);
  zm_put_raw(zs, data, length);
  if (s->ymodem_crc) {
    uint16_t crc = zm_crc16(data, length);
    uint8_t tail[2] = {(uint8_t)(crc >> 8), (uint8_t)crc};
    zm_put_raw(zs, tail, sizeof tail);
  } else {
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = (uint8_t)(sum + data[i]);
    zm_put_raw(zs, &sum, 1);
  }
  zm_flush(zs);
}

/* Sends a block until the receiver acknowledges it; YMODEM-g data blocks go unanswered. */
static int send_block(zm_sender* s, unsigned sector, const uint8_t* data, size_t length) {
  zm_session* zs = &s->zs;
  int retries = 0;
  while (retries < BLOCK_RETRIES) {
    put_block(s, sector, data, length);
    if (zs->broken) return -1;
    if (s->ymodem_g && sector != 0) return 0;
    for (int cans = 0;;) {
      int c = zm_read_byte(zs, zs->rx_timeout);
      if (c == ACK) return 0;
      if (c == ZM_CARRIER_LOST) {
        log_error("Got %s", zm_frame_name(c));
        return -1;
      }
      if (c == CAN) {
        if (second_can(&cans)) return -1;
        continue;
      }
      cans = 0;
      if (c >= 0 && ((c & 0x7F) == XON || (c & 0x7F) == XOFF)) continue; /* flow control, not an answer */
      ++retries;
      if (c == NAK) {
        log_error("NAK on sector");
        break;
      }
      if (c == ZM_TIMEOUT) {
        log_error("Timeout on sector ACK");
        break;
      }
      log_error("Got %02x for sector ACK", c);
      /* The receiver asking for a block again means it did not get this one (rb discards
       * its input right after asking, so a block that came back at once can be lost).
       * Waiting out the time-out instead would fall into step with the receiver's own
       * time-out, and every copy would then arrive while it drains its line. */
      if (c == 'C' || c == 'G' || retries >= BLOCK_RETRIES) break;
    }
    settle(zs); /* whatever else came is no answer to the copy about to go */
  }
  log_error("Retry Count Exceeded");
  return -1;
}

static int send_ymodem_eot(zm_sender* s) {
  zm_session* zs = &s->zs;
  static const uint8_t eot = EOT;
  for (int tries = 0; tries < BLOCK_RETRIES; ++tries) {
    zm_put_raw(zs, &eot, 1);
    zm_flush(zs);
    if (zs->broken) return -1;
    int c = zm_read_byte(zs, zs->rx_timeout);
    if (c == ACK) return 0;
    if (c == ZM_CARRIER_LOST) return -1;
  }
  log_error("No ACK on EOT");
  return -1;
}

/* Block 0 with the file's name and size, then the data in 1024- or 128-byte blocks padded
 * with ^Z, then EOT. The receiver asked for block 0 before this is called. */
static int send_ymodem_file(zm_sender* s, int fd, const char* name, const struct stat* st, int files_left) {
  uint8_t* block = s->block;
  memset(block, 0, MAX_BLOCK);
  int length = file_info((char*)block, MAX_BLOCK, name, st, files_left);
  if (length < 0) return FILE_FAILED;
  if (send_block(s, 0, block, length + 1 <= 128 ? 128 : 1024) != 0) return FILE_FAILED;
  if (await_receiver(s) != PROTOCOL_YMODEM) return FILE_FAILED; /* it asks for the data */

  long size = (long)st->st_size, pos = 0;
  s->unreported = 0;
  s->last_report_pos = 0;
  s->last_rate = 0;
  for (unsigned sector = 1; pos < size; ++sector) {
    long left = size - pos;
    size_t block_length = s->ymodem_length == 1024 && (s->ymodem_g || left > 896) ? 1024 : 128;
    size_t take = left < (long)block_length ? (size_t)left : block_length;
    if (pread(fd, block, take, pos) != (ssize_t)take) {
      log_error("cannot read %s: %s", name, strerror(errno));
      return FILE_FAILED;
    }
    memset(block + take, CPMEOF, block_length - take);
    if (s->tick && progress_due(s, pos) && report_progress(s, name, pos, size) != 0) return FILE_FAILED;
    if (send_block(s, sector, block, block_length) != 0) return FILE_FAILED;
    pos += (long)take;
  }
  return send_ymodem_eot(s) == 0 ? FILE_OK : FILE_FAILED;
}

/* An empty pathname block ends a YMODEM batch. A receiver may leave as soon as it has it, its
 * ACK lost with it, so a closed link or silence after the block went twice also end the
 * batch. After the first silence the block goes again: the receiver may have discarded it
 * and be waiting for it still. A new request for block 0 sends it again at once, a cancel
 * fails the batch. */
static int end_ymodem_batch(zm_sender* s) {
  zm_session* zs = &s->zs;
  if (await_receiver(s) != PROTOCOL_YMODEM) return -1;
  uint8_t empty[128] = {0};
  int silences = 0;
  for (int tries = 0; tries < BLOCK_RETRIES; ++tries) {
    put_block(s, 0, empty, sizeof empty);
    if (zs->broken) return -1;
    for (int cans = 0;;) {
      int c = zm_read_byte(zs, zs->rx_timeout);
      if (c == ACK || c == ZM_CARRIER_LOST) return 0;
      if (c == ZM_TIMEOUT) {
        if (++silences >= 2) return 0;
        log_error("Timeout on sector ACK");
        break;
      }
      if (c == CAN) {
        if (second_can(&cans)) return -1;
        continue;
      }
      cans = 0;
      if (c == NAK || c == 'C' || c == 'G') {
        log_error("NAK on sector");
        break;
      }
    }
    settle(zs);
  }
  log_error("Retry Count Exceeded");
  return -1;
}

/* YMODEM block length from the line speed. */
static size_t ymodem_length(long line_speed) {
  return line_speed > 2400 ? 1024 : line_speed > 1200 ? 512 : line_speed > 300 ? 256 : 128;
}

static int send_file(zm_sender* s, const char* path, int files_left) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log_error("cannot open %s: %s", path, strerror(errno));
    return FILE_UNREADABLE;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    log_error("is not a file: %s", path);
    close(fd);
    return FILE_UNREADABLE;
  }
  timing(&s->zs.file_start, 1);
  if (s->protocol != PROTOCOL_ZMODEM) {
    int protocol = await_receiver(s);
    if (protocol == PROTOCOL_ZMODEM &&
        (get_receiver_init(s) != 0 || (!(s->zs.rx_header[ZF0] & ESCCTL) && send_escape_init(s) != 0)))
      protocol = -1;
    if (protocol < 0) {
      close(fd);
      return FILE_FAILED;
    }
    s->protocol = protocol;
  }
  const char* name = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
  long start = 0;
  int result = s->protocol == PROTOCOL_YMODEM ? send_ymodem_file(s, fd, name, &st, files_left)
                                              : send_file_header(s, fd, name, &st, files_left, &start);
  if (result == FILE_OK && s->protocol == PROTOCOL_ZMODEM) {
    s->unreported = 0;
    s->last_report_pos = 0;
    s->last_rate = 0;
    result = send_data(s, fd, name, start, (long)st.st_size);
  }
  close(fd);
  if (result == FILE_SKIPPED) log_error("skipped: %s", name);
  if (result != FILE_OK) return result;
  double elapsed = timing(&s->zs.file_start, 0);
  log_debug("Bytes Sent:%7ld   BPS:%-8ld", (long)st.st_size, elapsed > 0 ? (long)(st.st_size / elapsed) : 0L);
  if (s->complete) s->complete(name, 0, (long)st.st_size, (long)st.st_mtime, s->user_data);
  return FILE_OK;
}

/* ZFIN until the receiver answers it, then "OO". A receiver that answers with anything else
 * (its ZRINIT again, noise) gets ZFIN again, for as long as one read may wait in all; a
 * receiver that says nothing for one read, cancels or hangs up ends the session too. */
static void say_bibi(zm_sender* s) {
  zm_session* zs = &s->zs;
  struct timespec started;
  timing(&started, 1);
  for (;;) {
    zm_set_header_payload(zs, 0);
    zm_send_hex_header(zs, ZFIN);
    int type = zm_get_header(zs);
    if (type == ZFIN) {
      zm_put_raw(zs, "OO", 2);
      zm_flush(zs);
      return;
    }
    if (type == ZCAN || type == ZM_TIMEOUT || type == ZM_CARRIER_LOST) return;
    if (zs->rx_timeout >= 0 && timing(&started, 0) * 10 >= zs->rx_timeout) return;
  }
}

/* Sends every file and ends the session. *cancel is set when the sending itself failed (or
 * nothing could be offered at all): only then does the receiver get the cancel string. A
 * batch that ended cleanly is not cancelled, even if some file could not be opened. */
static int send_batch(zm_sender* s, int count, const char** paths, int* cancel) {
  int unreadable = 0;
  *cancel = 1;
  for (int i = 0; i < count; ++i) {
    int result = send_file(s, paths[i], count - i - 1);
    if (result == FILE_FAILED) return ZM_FAILED;
    unreadable += result == FILE_UNREADABLE;
  }
  if (unreadable == count) {
    log_error("Can't open any requested files.");
    return ZM_FAILED;
  }
  if (s->protocol == PROTOCOL_ZMODEM)
    say_bibi(s);
  else if (end_ymodem_batch(s) != 0)
    return ZM_FAILED;
  *cancel = 0;
  /* A file the receiver skipped counts as done: it has that file already. */
  return unreadable ? ZM_FAILED : ZM_COMPLETE;
}

void zm_default_settings(zm_settings* settings, int timeout) {
  settings->read_wait = timeout < 0 ? -1 : timeout * 10;
  settings->first_answer_wait = 100;
  settings->header_wait = 100;
  settings->pause_wait = 100;
}

int zmodem_send(int count, const char** paths, zm_tick_cb tick, zm_complete_cb complete, int reserved_a,
                int reserved_b, int reserved_c, void* user_data, int timeout) {
  (void)reserved_a;
  (void)reserved_b;
  (void)reserved_c;
  zm_settings settings;
  zm_default_settings(&settings, timeout);
  return zmodem_send_with(&settings, 0, 1, count, paths, tick, complete, user_data);
}

int zmodem_send_with(const zm_settings* settings, int in_fd, int out_fd, int count, const char** paths,
                     zm_tick_cb tick, zm_complete_cb complete, void* user_data) {
  log_set_level(ZM_LOG_ERROR);
  zm_sender* s = calloc(1, sizeof *s);
  if (!s) return ZM_FAILED;
  zm_init(&s->zs, in_fd, out_fd, 0);
  s->settings = *settings;
  s->zs.rx_timeout = settings->read_wait;
  s->tick = tick;
  s->complete = complete;
  s->user_data = user_data;
  s->last_rpos = -1;
  s->zs.line_speed = io_mode(in_fd, 1, &s->zs.terminal);
  s->ymodem_length = ymodem_length(s->zs.line_speed);

  zm_put_raw(&s->zs, "rz\r\n", 4);
  zm_flush(&s->zs);
  zm_discard_input(&s->zs);
  zm_set_header_payload(&s->zs, 0);
  zm_send_hex_header(&s->zs, ZRQINIT);

  s->zrqinits = 1;

  int cancel = 0;
  int result = send_batch(s, count, paths, &cancel);
  if (cancel && !s->zs.broken) zm_send_cancel(&s->zs);
  zm_deinit(&s->zs);
  io_mode(in_fd, 0, &s->zs.terminal);
  log_info(result == ZM_COMPLETE ? "Transfer complete" : "Transfer incomplete");
  free(s);
  return result;
}
