#define _POSIX_C_SOURCE 200809L
#include "zm_log.h"

#include <stdarg.h>
#include <time.h>

static const char* const level_names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

static struct {
  int level;
  int quiet;
  FILE* file;
} logger = {ZM_LOG_ERROR, 0, NULL};

void log_set_level(int level) {
  logger.level = level;
}
void log_set_quiet(int quiet) {
  logger.quiet = quiet;
}
void log_set_fp(FILE* file) {
  logger.file = file;
}

static void write_line(FILE* out, const char* time_format, int level, const char* file, int line,
                       const char* format, va_list args) {
  char stamp[32];
  time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  strftime(stamp, sizeof stamp, time_format, &local);
  fprintf(out, "%s %-5s %s:%d: ", stamp, level_names[level], file, line);
  vfprintf(out, format, args);
  fputc('\n', out);
  fflush(out);
}

void log_log(int level, const char* file, int line, const char* format, ...) {
  if (level < logger.level || level < ZM_LOG_TRACE || level > ZM_LOG_FATAL) return;
  va_list args;
  if (!logger.quiet) {
    va_start(args, format);
    write_line(stderr, "%H:%M:%S", level, file, line, format, args);
    va_end(args);
  }
  if (logger.file) {
    va_start(args, format);
    write_line(logger.file, "%Y-%m-%d %H:%M:%S", level, file, line, format, args);
    va_end(args);
  }
}
