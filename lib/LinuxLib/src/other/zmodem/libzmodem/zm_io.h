/* Terminal modes and clocks for the transfer. */
#ifndef ZM_IO_H
#define ZM_IO_H

#include <termios.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The terminal settings a transfer found before its first raw mode, to go back to. */
typedef struct zm_terminal {
  struct termios settings;
  int saved;
} zm_terminal;

/* 1: raw (8 bits, no echo, no signals, VMIN 1, VTIME 1); 2: raw with XON/XOFF output
 * flow control; 0: the settings found before the first raw mode, after draining.
 * Returns the line speed in bit/s for modes 1 and 2 (38400 when unknown, as on a socket). */
long io_mode(int fd, int mode, zm_terminal* terminal);
/* A non-zero start stores the current time in origin; returns the seconds since origin. */
double timing(struct timespec* origin, int start);

#ifdef __cplusplus
}
#endif

#endif
