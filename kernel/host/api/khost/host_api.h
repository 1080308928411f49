/*
 * What a test or the quellmod-host program sees of the kernel host: loading
 * and unloading the hosted module, its captured kernel log, the clock scale,
 * injected failures and the leak check. Plain C; usable from C++.
 */
#ifndef KHOST_HOST_API_H
#define KHOST_HOST_API_H

#include <stddef.h>

#include "khost/boundary.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Default port of the command channel's test form (NETLINK_USERSOCK); the
 * agent's test channel sends to the same port unless it is given another.
 * Test runs pick a port of their own (quellmod-host's --port) so that runs
 * side by side never meet. */
#define KHOST_NETLINK_TEST_PORT 0x7FF00031u

/* Port the listener binds: KHOST_NETLINK_TEST_PORT by default; 0 lets the
 * kernel pick a free one (tests that run side by side). Set before load. */
void khost_set_netlink_port(unsigned int port);
/* The port actually bound by the loaded module's listener, 0 when none. */
unsigned int khost_netlink_bound_port(void);
/* Hands one datagram to the loaded module's listener as the listener hands
 * a received one, from portid with this process's credentials, but on the
 * calling thread and without a socket (a fuzz target's fast path). Gives 0
 * once the module's handler has returned, -ENOTCONN when no listener is
 * open, -EINVAL for a datagram the listener would drop. */
int khost_netlink_deliver(const void *data, int len, unsigned int portid);
/* The same, but the datagram carries the credentials given (its socket was
 * opened by another user, say): the command still runs in this process's
 * context, with this process's capabilities. */
int khost_netlink_deliver_from(const void *data, int len, unsigned int portid, unsigned int sock_uid,
			       unsigned long long sock_caps);

/* Runs the module's init with "name=value" parameters separated by blanks
 * (NULL for none). Gives init's result; an unknown parameter gives -22. */
int khost_module_load(const char *params);
/* Runs the module's exit, then waits (bounded) for every host thread to end.
 * Gives 0 when nothing is left over; otherwise writes what is left (memory,
 * threads, sockets) into report and gives the number of leftovers. */
int khost_module_unload(char *report, size_t report_len);
/* Same check without unloading (after a failed load, say). */
int khost_leftovers(char *report, size_t report_len);

/* Kernel time runs `scale` times faster than real time: msleep(1000) takes
 * 1000/scale real milliseconds, socket time-outs shrink alike (unless a peer
 * time scale is set). */
void khost_set_time_scale(unsigned int scale);
/* Socket time-outs set from now on (at connect) shrink by `scale` instead:
 * they measure the peer, whose time is its own. 1 keeps the module's 30 s
 * for a test peer that answers in real time on a loaded machine; 0 (the
 * default) follows the kernel's time scale, for tests of a silent peer. */
void khost_set_peer_time_scale(unsigned int scale);

/* The nth (1-based) call of the point from now on fails; 0 disarms. */
void khost_fail_nth(int point, int nth);
/* Cuts every socket send and receive into pieces of min..max bytes. 0, 0
 * restores whole transfers. */
void khost_set_io_pieces(int min_bytes, int max_bytes);
/* The next socket send (or receive) gives err (negative errno) once. */
void khost_inject_send_error(int err);
void khost_inject_recv_error(int err);
/* The flags of each socket send since the last clear, in order: gives how
 * many sends there were and copies the first cap (at most 64) to out. */
int khost_sent_flags(int *out, int cap);
void khost_sent_flags_clear(void);

/* Captured kernel log: whole lines without their level marker. */
int khost_log_count(const char *needle);
/* Waits until a line containing needle has been written since load (or the
 * last clear); 1 when seen. */
int khost_log_wait(const char *needle, int timeout_ms);
void khost_log_clear(void);
/* Copies every captured line, one per line, into buf. */
void khost_log_dump(char *buf, size_t len);
/* Echo captured lines to standard error as they are written. */
void khost_log_echo(int on);
/* Calls fn with every line as it is written, on the writing thread, after
 * it is captured (fn NULL: none). A test uses it to act at a given moment. */
void khost_log_set_hook(void (*fn)(const char *line, void *arg), void *arg);

/* Marks a signal pending on the calling thread's task. */
void khost_post_signal_self(void);
/* Sleeps started by the calling thread's task so far. */
long khost_sleep_count_self(void);
/* Jiffies the calling thread's sleeps asked for so far (an unbounded sleep
 * counts 2^40): what the kernel made it wait for, apart from the machine's
 * speed. */
long long khost_sleep_asked_self(void);
/* 1 when the calling thread's last sleep ended at its time-out rather than
 * by a wake (or a signal). */
int khost_last_sleep_timed_out_self(void);
/* Sleeps started so far by the running kernel threads of that name. */
long khost_sleep_count_of(const char *name);
/* The running kernel threads of that name are, from now on, not run again
 * once a sleep of theirs ends (woken or timed out) until released: a busy
 * machine's run queue keeping a woken thread waiting. Each gives how many
 * threads of that name run; a stop still ends a held thread's wait. */
int khost_thread_hold(const char *name);
int khost_thread_release(const char *name);
/* Threads of that name waiting now, their sleep over, for a release. */
int khost_threads_parked(const char *name);

#ifdef __cplusplus
}
#endif

#endif
