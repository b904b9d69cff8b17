/* The sender's choice of subpacket length, adapted to the errors seen on the line. */
#ifndef ZM_BLKLEN_H
#define ZM_BLKLEN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZM_MIN_BLOCK 32
#define ZM_START_BLOCK 1024
#define ZM_MAX_BLOCK 1024

/* What the choice remembers between subpackets. The sender keeps one for the life of the
 * process, so a later transfer starts from what earlier ones learnt about the line. */
typedef struct zm_block_stats {
  long total_bytes;          /* the length of the file being sent */
  long computations;         /* choices made so far */
  size_t last_length;        /* the previous choice */
  int last_errors;           /* the error count at the previous choice */
  long last_bytes_per_error; /* 0: not measured since the error count last changed */
} zm_block_stats;

/* The length of the next subpacket, given the errors counted so far (repositions asked for
 * by the receiver, unexpected headers) and the bytes of the file already sent. The first
 * two choices a fresh record makes are 0; then the start length for five choices; then the
 * maximum while there has been no error. A new error count with bit 1 set halves the
 * length; while the count stays, the length that minimises the expected cost of sending
 * the rest of the file is chosen, growing at most to double at a time. */
size_t zm_next_block_length(zm_block_stats* stats, int errors, long bytes_sent);

/* Expected bytes on the line to send total bytes in blocks of length with one error every
 * bytes_per_error bytes: data, resent blocks with their framing, and per-block framing. */
long zm_block_cost(long total, long length, long bytes_per_error);

#ifdef __cplusplus
}
#endif

#endif
