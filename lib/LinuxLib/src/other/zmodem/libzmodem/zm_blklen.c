#include "zm_blklen.h"

#include "zm_log.h"

long zm_block_cost(long total, long length, long bytes_per_error) {
  long blocks = total / length;
  long failures = (blocks * (length + 18) + length + 18) / bytes_per_error;
  return total + failures * (length + 38) + 18 * blocks + 18;
}

/* The power of two from the minimum to the maximum that costs least; the smaller on a tie. */
static size_t cheapest_length(long total, long bytes_per_error) {
  size_t best = ZM_MIN_BLOCK;
  long best_cost = zm_block_cost(total, ZM_MIN_BLOCK, bytes_per_error);
  for (size_t length = ZM_MIN_BLOCK * 2; length <= ZM_MAX_BLOCK; length *= 2) {
    long cost = zm_block_cost(total, (long)length, bytes_per_error);
    if (cost < best_cost) {
      best = length;
      best_cost = cost;
    }
  }
  return best;
}

size_t zm_next_block_length(zm_block_stats* st, int errors, long bytes_sent) {
  long computation = st->computations++;
  size_t length = st->last_length;
  if (computation < 2) {
    length = 0;
  } else if (computation < 7) {
    length = ZM_START_BLOCK;
  } else if (errors == 0) {
    length = ZM_MAX_BLOCK;
  } else if (errors != st->last_errors) {
    if (errors & 2) {
      length /= 2;
      if (length < 64) length = ZM_MIN_BLOCK;
      if (length > 1025) length = 512;
    }
    st->last_bytes_per_error = 0;
  } else {
    long bytes_per_error = bytes_sent / errors;
    if (bytes_per_error < 100) bytes_per_error = 100;
    long difference = bytes_per_error - st->last_bytes_per_error;
    if (difference > 3 || difference < -3) {
      st->last_bytes_per_error = bytes_per_error;
      size_t cheapest = cheapest_length(st->total_bytes, bytes_per_error);
      size_t limit = st->last_length < ZM_MIN_BLOCK ? ZM_MIN_BLOCK : st->last_length * 2;
      length = cheapest > limit ? limit : cheapest;
    }
  }
  st->last_errors = errors;
  if (length != st->last_length) log_trace("blklen now %d", (int)length);
  st->last_length = length;
  return length;
}
