/*
 * The line between the two halves of the kernel host.
 *
 * The kernel half (ksrc/, compiled like the module, without the C library's
 * headers) implements the kernel's interfaces on the kernel's structures and
 * calls down only through these functions. The user half (usr/) implements
 * them with threads, sockets and the clock. Only plain C types cross.
 */
#ifndef KHOST_BOUNDARY_H
#define KHOST_BOUNDARY_H

#include <khost/builtins.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every kernel task (kthread, command context, any thread that calls into the
 * module) owns this many bytes of zeroed storage that the kernel half uses as
 * its task_struct. */
#define KHOST_TASK_STORAGE 512

/* ---- tasks and threads ---- */
void *khost_current_task(void);
int khost_current_pid(void);
/* Starts a thread that runs fn(arg) once khost_task_wake is first called on
 * its task. Returns the task storage, or 0 when no thread could be made. */
void *khost_thread_create(int (*fn)(void *), void *arg, const char *name);
/* Marks the task to stop, wakes it, joins it and releases it; gives fn's
 * result. */
int khost_thread_stop(void *task);
int khost_thread_should_stop(void);
/* Wakes a task sleeping in khost_task_sleep (and starts a fresh thread). */
int khost_task_wake(void *task);
/* Prepares the calling task to sleep: a wake after this call is not lost. */
void khost_task_prepare_sleep(void);
/* Sleeps until woken, a signal is pending (interruptible only), the stop mark
 * is set, or timeout jiffies pass (negative: no limit). Gives the jiffies
 * left (at least 1 when woken early), or 0 at the time-out. */
long khost_task_sleep(long timeout_jiffies, int interruptible);
int khost_signal_pending(void);
void khost_flush_signals(void);
/* Capability mask of the calling task (bit n = capability n). */
unsigned long long khost_task_caps(void);
unsigned int khost_task_uid(void);
/* Credentials the datagram of the calling command carries: those of the
 * socket it came from. */
unsigned long long khost_nl_sender_caps(void);
unsigned int khost_nl_sender_uid(void);

/* ---- context checks ---- */
void khost_atomic_enter(void);
void khost_atomic_leave(void);
/* Marks the calling thread as running a completion (interrupt context)
 * until the matching leave. */
void khost_irq_enter(void);
void khost_irq_leave(void);
int khost_in_irq(void);
void khost_might_sleep(const char *file, int line);
void khost_bug(const char *file, int line, const char *what) __attribute__((noreturn));

/* ---- raw locks (user-space mutex in caller storage, zero = unlocked) ---- */
#define KHOST_LOCK_WORDS 6
void khost_lock(void *storage);
void khost_unlock(void *storage);
int khost_trylock(void *storage);

/* ---- spin locks (one int in caller storage, zero = unlocked) ----
 * Taken by an atomic exchange and given back by a release store, as a
 * kernel spin lock is; the thread checker sees them as locks. Holders never
 * sleep, so waiters spin, and yield only once the holder has been kept off
 * its CPU a while. */
void khost_spin_lock(int *word);
void khost_spin_unlock(int *word);

/* One step of a countdown to an injected failure: 1 when this call is the
 * nth since the count was set to n, 0 otherwise (and always at 0). Callers
 * count without a lock. */
static inline int khost_count_down(int *nth)
{
	int n = khost_load(nth, __ATOMIC_RELAXED);

	while (n > 0 && !khost_cas(nth, &n, n - 1, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
		;
	return n == 1;
}

/* ---- time ---- */
unsigned long khost_jiffies(void);
/* Wall clock. */
void khost_wall_time(long long *sec, long long *usec);
/* How many kernel milliseconds pass per real millisecond (1 normally). */
unsigned int khost_time_scale(void);

/* ---- memory ---- */
/* kind: 0 kmalloc, 1 vmalloc, 2 other. Accounted and subject to injected
 * failures; 0 on failure. */
void *khost_alloc(unsigned long size, int kind, int zero);
void khost_free(void *p, int kind);
/* The kind of an accounted block still handed out; -1 for anything else. */
int khost_alloc_kind(const void *p);
/* Unaccounted, never fails (bookkeeping of the host itself). */
void *khost_raw_alloc(unsigned long size);
void khost_raw_free(void *p);

/* ---- failure injection points consulted by the kernel half ---- */
enum khost_fail_point {
	/* The slab allocator: kmalloc and kmem_cache_alloc. */
	KHOST_FAIL_KMALLOC = 0,
	KHOST_FAIL_VMALLOC,
	KHOST_FAIL_KTHREAD,
	KHOST_FAIL_NETLINK,
	KHOST_FAIL_SOCK_CREATE,
	KHOST_FAIL_BLKDEV_OPEN,
	KHOST_FAIL_DMIO_CLIENT,
	KHOST_FAIL_POINTS
};
/* 1 when this call of the point is to fail. */
int khost_should_fail(int point);
/* Every call of the point fails while on is set (memory that has run out,
 * rather than one refusal). */
void khost_fail_always(int point, int on);

/* ---- log ---- */
void khost_log_line(int level, const char *text);

/* ---- random ---- */
void khost_random_bytes(void *buf, int n);

/* ---- netlink ---- */
/* Delivery of one datagram into the kernel half, on a command thread whose
 * task already carries the sender's credentials. */
typedef void (*khost_nl_deliver_fn)(void *ctx, const void *data, int len, unsigned int portid);
/* Opens the listener (NETLINK_USERSOCK at the configured port) and starts
 * dispatching. Gives a handle or 0. release(ctx) runs once the listener is
 * closed and the last command it started has ended. */
void *khost_nl_open(khost_nl_deliver_fn deliver, void (*release)(void *ctx), void *ctx);
/* Stops dispatching new datagrams and closes the socket; commands already
 * running keep their handle until they end. */
void khost_nl_close(void *handle);
/* Sends one datagram to portid. Gives the length, or a negative errno. */
int khost_nl_send(void *handle, unsigned int portid, const void *data, int len, int nonblock);

/* ---- TCP sockets ---- */
struct khost_iov {
	void *base;
	unsigned long len;
};
int khost_sock_create(int family, int type, int protocol);
int khost_sock_connect(int fd, const void *addr, int addrlen);
int khost_sock_set_timeout(int fd, int send, long long sec, long long usec);
int khost_sock_get_timeout(int fd, int send, long long *sec, long long *usec);
/* Give bytes moved, 0 at end of stream (receive), or a negative errno. */
int khost_sock_sendv(int fd, const struct khost_iov *iov, int n, int flags);
int khost_sock_recvv(int fd, const struct khost_iov *iov, int n, int flags);
int khost_sock_shutdown(int fd, int how);
void khost_sock_close(int fd);

/* ---- backing stores of the simulated disks ---- */
/* A store of bytes zeroed memory, or a file or block device opened for
 * reading and writing (path). Gives a handle or 0. */
void *khost_store_open_memory(unsigned long long bytes);
void *khost_store_open_path(const char *path);
unsigned long long khost_store_size(void *store);
/* Moves len bytes at off: 0, or a negative errno. */
int khost_store_io(void *store, int write, unsigned long long off, void *buf, unsigned long len);
/* Makes the store bytes long (never shorter): memory and files grow; a
 * block device must already be that long. 0 or a negative errno. */
int khost_store_grow(void *store, unsigned long long bytes);
/* Zeroes len bytes at off. */
int khost_store_zero(void *store, unsigned long long off, unsigned long long len);
int khost_store_flush(void *store);
void khost_store_close(void *store);

/* Runs fn(arg) on the host's completion thread, in completion context, at
 * least delay_us microseconds from now; calls run in the order of their
 * times. */
void khost_defer(void (*fn)(void *), void *arg, unsigned int delay_us);

/* Sleeps in real time (host bookkeeping, not a kernel sleep). */
void khost_real_sleep_ms(unsigned int ms);

/* Counts kernel objects a module must give back (0 block devices opened,
 * 1 dm_io clients, 2 bios in flight); unload reports those left. */
void khost_count_object(int kind, int delta);

/* ---- module entry points, registered by module_init/module_exit ---- */
void khost_register_module(int (*init)(void), void (*exit)(void));
/* Parameters, registered by module_param*. type: 0 string (len = buffer
 * size), 1 int, 2 uint. */
void khost_register_param(const char *name, int type, void *var, unsigned long len);

#ifdef __cplusplus
}
#endif

#endif
