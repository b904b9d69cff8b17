/* ZMODEM file transfer over the process's standard input (descriptor 0) and standard
 * output (descriptor 1): the caller points both at the link before a transfer. */
#ifndef ZMODEM_H
#define ZMODEM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Progress of the file being moved; a zero return cancels the transfer. */
typedef int (*zm_tick_cb)(const char* name, long sent, long total, long bytes_per_second, int eta_minutes,
                          int eta_seconds, void* user_data);
/* A file ended; result 0 means it was moved completely. */
typedef void (*zm_complete_cb)(const char* name, int result, long size, long date, void* user_data);
/* The receiver is offered a file; a zero return skips it. */
typedef int (*zm_approver_cb)(const char* name, long size, long date, void* user_data);

/* Results of the entry points. */
enum {
  ZM_COMPLETE = 0, /* every file went through (sender: or the receiver skipped it, having it) */
  ZM_SKIPPED = 1,  /* receiver: the session ended normally, but a file was skipped */
  ZM_FAILED = -1   /* a file could not be read or written, the peer cancelled or went silent */
};

/* The waits of one transfer, in tenths of a second. */
typedef struct zm_settings {
  int read_wait;         /* every read without a wait of its own; negative: no limit */
  int first_answer_wait; /* sender: each of the three waits for the receiver's first byte */
  int header_wait;       /* sender: each header of the receiver's ZRINIT exchange */
  int pause_wait;        /* sender: after the receiver's XOFF, for the byte that follows */
} zm_settings;

/* The usual waits: reads wait the timeout (seconds, negative: no limit), the others 10 s. */
void zm_default_settings(zm_settings* settings, int timeout);

/* Sends the files as one batch. The three reserved values are ignored. A negative
 * timeout (seconds per read) waits without limit. */
int zmodem_send(int count, const char** paths, zm_tick_cb tick, zm_complete_cb complete, int reserved_a,
                int reserved_b, int reserved_c, void* user_data, int timeout);

/* Receives a batch into the directory, each file under the base name the sender gives,
 * never over an existing file. */
int zmodem_receive(const char* directory, zm_approver_cb approver, zm_tick_cb tick, zm_complete_cb complete,
                   int reserved_a, int reserved_b, int reserved_c, void* user_data, int timeout);

/* The same over any pair of descriptors (reading, writing), with the waits given: the two
 * entry points above are these on descriptors 0 and 1 with the usual waits. */
int zmodem_send_with(const zm_settings* settings, int in_fd, int out_fd, int count, const char** paths,
                     zm_tick_cb tick, zm_complete_cb complete, void* user_data);
int zmodem_receive_with(const zm_settings* settings, int in_fd, int out_fd, const char* directory,
                        zm_approver_cb approver, zm_tick_cb tick, zm_complete_cb complete, void* user_data);

#ifdef __cplusplus
}
#endif

#endif
