/* The engine's own small logger: lines at or above a level go to standard error (unless
 * quiet) and to an optional log file. */
#ifndef ZM_LOG_H
#define ZM_LOG_H

#include <stdio.h>

enum { ZM_LOG_TRACE, ZM_LOG_DEBUG, ZM_LOG_INFO, ZM_LOG_WARN, ZM_LOG_ERROR, ZM_LOG_FATAL };

void log_set_level(int level);
void log_set_quiet(int quiet);
void log_set_fp(FILE* file);
void log_log(int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#define log_trace(...) log_log(ZM_LOG_TRACE, __FILE__, __LINE__, __VA_ARGS__)
#define log_debug(...) log_log(ZM_LOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define log_info(...) log_log(ZM_LOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define log_warn(...) log_log(ZM_LOG_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define log_error(...) log_log(ZM_LOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)

#endif
