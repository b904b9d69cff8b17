#define _POSIX_C_SOURCE 200809L
#include "zm_log.h"

#include <stdarg.h>
#include <stdatomic.h>
#include <time.h>

static const char* const level_names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

/* One logger for the process, as standard error is; transfers on several threads read it
 * while another sets it, so every field is atomic. */
static struct {
  atomic_int level;
  atomic_int quiet;
  _Atomic(FILE*) file;
} logger = {ZM_LOG_ERROR, 0, NULL};

void log_set_level(int level) {
  atomic_store(&logger.level, level);
}
void log_set_quiet(int quiet) {
  atomic_store(&logger.quiet, quiet);
}
void log_set_fp(FILE* file) {
  atomic_store(&logger.file, file);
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
  if (level < atomic_load(&logger.level) || level < ZM_LOG_TRACE || level > ZM_LOG_FATAL) return;
  va_list args;
  if (!atomic_load(&logger.quiet)) {
    va_start(args, format);
    write_line(stderr, "%H:%M:%S", level, file, line, format, args);
    va_end(args);
  }
  FILE* log_file = atomic_load(&logger.file);
  if (log_file) {
    va_start(args, format);
    write_line(log_file, "%Y-%m-%d %H:%M:%S", level, file, line, format, args);
    va_end(args);
  }
}
