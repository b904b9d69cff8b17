#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zm.h"
#include "zm_io.h"
#include "zm_log.h"
#include "zmodem.h"

#define MAX_SUBPACKET 8192
#define MAX_ERRORS 20

enum { FILE_OK, FILE_SKIPPED, FILE_FAILED, FILE_AGAIN };

typedef struct zm_receiver {
  zm_session zs;
  const char* directory;
  zm_approver_cb approver;
  zm_tick_cb tick;
  zm_complete_cb complete;
  void* user_data;
  int unreported; /* subpackets since the last progress report */
  uint8_t data[MAX_SUBPACKET];
} zm_receiver;

typedef struct incoming {
  char name[NAME_MAX + 1];
  char final_path[PATH_MAX];
  char partial_path[PATH_MAX];
  long size;
  long date;
  int fd;
} incoming;

static void send_position_header(zm_session* zs, int type, long value) {
  zm_set_header_payload(zs, (uint32_t)value);
  zm_send_hex_header(zs, type);
}

static void send_receiver_init(zm_session* zs) {
  zm_set_header_payload(zs, 0); /* buffer length 0: the sender may stream */
  zs->tx_header[ZF0] = CANFDX | CANOVIO | CANFC32;
  zm_send_hex_header(zs, ZRINIT);
}

static int write_all(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    length -= (size_t)n;
  }
  return 0;
}

/* Only the base name of what the sender names is used, so nothing lands outside the
 * directory; "." and ".." and empty names are refused. */
static int accept_name(const char* offered, incoming* file) {
  const char* base = strrchr(offered, '/') ? strrchr(offered, '/') + 1 : offered;
  if (!*base) {
    log_error("file name ends with a /, skipped: %s", offered);
    return -1;
  }
  if (!strcmp(base, ".") || !strcmp(base, "..") || strlen(base) > NAME_MAX) {
    log_error("%s: Security Violation", offered);
    return -1;
  }
  strcpy(file->name, base);
  return 0;
}

static int open_partial(zm_receiver* r, incoming* file) {
  const char* dir = r->directory && *r->directory ? r->directory : ".";
  if (snprintf(file->final_path, sizeof file->final_path, "%s/%s", dir, file->name) >=
          (int)sizeof file->final_path ||
      snprintf(file->partial_path, sizeof file->partial_path, "%s/.%s.zmodem-part", dir, file->name) >=
          (int)sizeof file->partial_path)
    return -1;
  struct stat st;
  if (lstat(file->final_path, &st) == 0) {
    log_error("file exists, skipped: %s", file->name);
    return -1;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    file->fd = open(file->partial_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file->fd >= 0) return 0;
    if (errno != EEXIST) break;
    unlink(file->partial_path); /* left behind by an interrupted transfer */
  }
  log_error("cannot create %s: %s", file->partial_path, strerror(errno));
  return -1;
}

static void discard_partial(incoming* file) {
  if (file->fd >= 0) close(file->fd);
  file->fd = -1;
  unlink(file->partial_path);
}

/* The whole file is there: it gets its final name, never replacing another file. */
static int finish_file(incoming* file) {
  if (file->date > 0) {
    struct timespec times[2] = {{0, UTIME_NOW}, {file->date, 0}};
    futimens(file->fd, times);
  }
  int failed = close(file->fd) != 0;
  file->fd = -1;
  if (failed || renameat2(AT_FDCWD, file->partial_path, AT_FDCWD, file->final_path, RENAME_NOREPLACE) != 0) {
    log_error("cannot store %s: %s", file->final_path, strerror(errno));
    unlink(file->partial_path);
    return -1;
  }
  return 0;
}

static int report_progress(zm_receiver* r, const incoming* file, long pos) {
  r->unreported = 0;
  if (!r->tick) return 0;
  double elapsed = timing(&r->zs.file_start, 0);
  long rate = elapsed > 0 ? (long)(pos / elapsed) : 0;
  long eta = rate >= 1 && file->size > pos ? (file->size - pos) / rate : 0;
  if (r->tick(file->name, pos, file->size, rate, (int)(eta / 60), (int)(eta % 60), r->user_data)) return 0;
  log_info("tick callback returns FALSE");
  return -1;
}

/* Subpackets after a ZDATA header at our position, until one asks for a new header. */
static int receive_subpackets(zm_receiver* r, incoming* file, long* pos, int* errors) {
  zm_session* zs = &r->zs;
  for (;;) {
    size_t length = 0;
    int end = zm_receive_data(zs, r->data, sizeof r->data, &length);
    if (end == ZM_GOTCAN || end == ZM_CARRIER_LOST) return FILE_FAILED;
    if (end < 0) {
      if (++*errors > MAX_ERRORS) return FILE_FAILED;
      send_position_header(zs, ZRPOS, *pos);
      return FILE_AGAIN;
    }
    if (write_all(file->fd, r->data, length) != 0) {
      log_error("cannot write %s: %s", file->partial_path, strerror(errno));
      return FILE_FAILED;
    }
    *pos += (long)length;
    if ((++r->unreported >= 8 || end != ZCRCG) && report_progress(r, file, *pos) != 0) return FILE_FAILED;
    if (end == ZCRCW || end == ZCRCQ) send_position_header(zs, ZACK, *pos);
    if (end == ZCRCW || end == ZCRCE) return FILE_AGAIN;
  }
}

static int receive_file_data(zm_receiver* r, incoming* file) {
  zm_session* zs = &r->zs;
  long pos = 0;
  int errors = 0;
  timing(&zs->file_start, 1);
  send_position_header(zs, ZRPOS, pos);
  for (;;) {
    int type = zm_get_header(zs);
    int result = FILE_AGAIN;
    switch (type) {
      case ZDATA:
        if ((long)zm_header_value(zs) != pos) {
          if (++errors > MAX_ERRORS) return FILE_FAILED;
          send_position_header(zs, ZRPOS, pos);
          break;
        }
        result = receive_subpackets(r, file, &pos, &errors);
        break;
      case ZEOF:
        if ((long)zm_header_value(zs) != pos) break; /* stale: the data it closes is being resent */
        if (finish_file(file) != 0) return FILE_FAILED;
        if (r->complete) r->complete(file->name, 0, pos, file->date, r->user_data);
        send_receiver_init(zs);
        return FILE_OK;
      case ZFILE: /* our ZRPOS was lost: the header block comes again */
        if (zm_receive_data(zs, r->data, sizeof r->data, &(size_t){0}) < 0 && ++errors > MAX_ERRORS)
          return FILE_FAILED;
        send_position_header(zs, ZRPOS, pos);
        break;
      case ZFIN:
      case ZCAN:
      case ZABORT:
      case ZM_CARRIER_LOST:
        return FILE_FAILED;
      default: /* noise, a bad header or silence: ask again from where we are */
        if (++errors > MAX_ERRORS) return FILE_FAILED;
        send_position_header(zs, ZRPOS, pos);
    }
    if (result == FILE_FAILED) return FILE_FAILED;
  }
}

/* After a ZFILE header: its block names the file; the answer is ZRPOS or ZSKIP. */
static int receive_file(zm_receiver* r) {
  zm_session* zs = &r->zs;
  size_t length = 0;
  if (zm_receive_data(zs, r->data, sizeof r->data - 1, &length) < 0) {
    send_position_header(zs, ZNAK, 0);
    return FILE_AGAIN;
  }
  r->data[length] = 0;
  incoming file = {.fd = -1};
  const char* info = (const char*)r->data + strlen((const char*)r->data) + 1;
  unsigned long size = 0, date = 0;
  if ((size_t)(info - (const char*)r->data) < length) sscanf(info, "%lu %lo", &size, &date);
  file.size = (long)size;
  file.date = (long)date;
  int accepted = accept_name((const char*)r->data, &file) == 0;
  if (accepted && r->approver && !r->approver(file.name, file.size, file.date, r->user_data)) {
    log_error("%s: rejected by approver callback", file.name);
    accepted = 0;
  }
  if (!accepted || open_partial(r, &file) != 0) {
    send_position_header(zs, ZSKIP, 0);
    return FILE_SKIPPED;
  }
  int result = receive_file_data(r, &file);
  if (result != FILE_OK) discard_partial(&file);
  return result;
}

/* ZFIN answered; the sender's "OO" is waited for briefly, since every file is already
 * stored and some senders discard it with their terminal's output queue. A sender that
 * missed our ZFIN sends its own again and gets another answer. */
static void ack_bibi(zm_session* zs) {
  for (int tries = 0; tries < 3; ++tries) {
    send_position_header(zs, ZFIN, 0);
    for (;;) {
      int c = zm_read_byte(zs, 10);
      if (c < 0 || c == 'O') return;
      if (c == ZPAD) break;
    }
    if (zm_get_header(zs) != ZFIN) return;
  }
}

static int receive_batch(zm_receiver* r) {
  zm_session* zs = &r->zs;
  int errors = 0, skipped = 0;
  send_receiver_init(zs);
  for (;;) {
    int type = zm_get_header(zs);
    switch (type) {
      case ZRQINIT:
        send_receiver_init(zs);
        break;
      case ZSINIT: {
        size_t length;
        int escapes = (zs->rx_header[ZF0] & TESCCTL) != 0;
        if (zm_receive_data(zs, r->data, sizeof r->data, &length) < 0) {
          send_position_header(zs, ZNAK, 0);
        } else {
          zs->peer_escapes_ctl = escapes;
          send_position_header(zs, ZACK, 1);
        }
        break;
      }
      case ZFILE: {
        int result = receive_file(r);
        if (result == FILE_FAILED) return ZM_FAILED;
        skipped += result == FILE_SKIPPED;
        break;
      }
      case ZFIN:
        ack_bibi(zs);
        return skipped ? ZM_SKIPPED : ZM_COMPLETE;
      case ZCAN:
      case ZABORT:
      case ZM_CARRIER_LOST:
        return ZM_FAILED;
      default:
        if (++errors > MAX_ERRORS) return ZM_FAILED;
        send_receiver_init(zs);
    }
  }
}

int zmodem_receive(const char* directory, zm_approver_cb approver, zm_tick_cb tick, zm_complete_cb complete,
                   int reserved_a, int reserved_b, int reserved_c, void* user_data, int timeout) {
  (void)reserved_a;
  (void)reserved_b;
  (void)reserved_c;
  zm_settings settings;
  zm_default_settings(&settings, timeout);
  return zmodem_receive_with(&settings, 0, 1, directory, approver, tick, complete, user_data);
}

int zmodem_receive_with(const zm_settings* settings, int in_fd, int out_fd, const char* directory,
                        zm_approver_cb approver, zm_tick_cb tick, zm_complete_cb complete, void* user_data) {
  log_set_level(ZM_LOG_ERROR);
  zm_receiver* r = calloc(1, sizeof *r);
  if (!r) return ZM_FAILED;
  zm_init(&r->zs, in_fd, out_fd, 0);
  r->zs.rx_timeout = settings->read_wait;
  r->directory = directory;
  r->approver = approver;
  r->tick = tick;
  r->complete = complete;
  r->user_data = user_data;
  r->zs.line_speed = io_mode(in_fd, 1, &r->zs.terminal);
  int result = receive_batch(r);
  if (result == ZM_FAILED && !r->zs.broken) zm_send_cancel(&r->zs);
  zm_deinit(&r->zs);
  io_mode(in_fd, 0, &r->zs.terminal);
  free(r);
  return result;
}
