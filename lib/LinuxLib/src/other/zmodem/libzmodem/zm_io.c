#define _GNU_SOURCE
#include "zm_io.h"

#include <termios.h>
#include <time.h>
#include <unistd.h>

static long speed_of(speed_t code) {
  static const struct {
    speed_t code;
    long bps;
  } speeds[] = {{B110, 110},       {B300, 300},       {B600, 600},      {B1200, 1200},   {B2400, 2400},
                {B4800, 4800},     {B9600, 9600},     {B19200, 19200},  {B38400, 38400}, {B57600, 57600},
                {B115200, 115200}, {B230400, 230400}, {B460800, 460800}};
  for (size_t i = 0; i < sizeof speeds / sizeof speeds[0]; ++i)
    if (speeds[i].code == code) return speeds[i].bps;
  return 38400;
}

long io_mode(int fd, int mode, zm_terminal* terminal) {
  struct termios tty;
  if (mode == 0) {
    if (terminal->saved) {
      /* Nothing is discarded: a peer may answer the moment the session ends (a terminal
       * confirming its firmware), and the caller's own framing skips any trailing noise. */
      tcdrain(fd);
      tcsetattr(fd, TCSANOW, &terminal->settings);
      tcflow(fd, TCOON);
      terminal->saved = 0;
    }
    return 0;
  }
  if (tcgetattr(fd, &tty) != 0) return 38400;
  if (!terminal->saved) {
    terminal->settings = tty;
    terminal->saved = 1;
  }
  tty.c_iflag = mode == 2 ? IXON : 0;
  tty.c_oflag = 0;
  tty.c_lflag = 0;
  tty.c_cflag = (tty.c_cflag & ~(CSIZE | PARENB)) | CS8 | CREAD;
  tty.c_cc[VMIN] = 1;
  tty.c_cc[VTIME] = 1;
  tcsetattr(fd, TCSANOW, &tty);
  return speed_of(cfgetospeed(&tty));
}

double timing(struct timespec* origin, int start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (start) *origin = now;
  return (double)(now.tv_sec - origin->tv_sec) + (double)(now.tv_nsec - origin->tv_nsec) / 1e9;
}
