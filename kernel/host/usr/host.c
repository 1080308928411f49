/*
 * User half of the kernel host: threads and their sleeps, locks, the clock,
 * accounted memory with injected failures, the captured kernel log, the
 * netlink listener on NETLINK_USERSOCK and TCP sockets on loopback.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "khost/host_api.h"

#if defined(__SANITIZE_THREAD__)
/* GCC announces the thread checker with this macro, Clang through __has_feature below. */
#define KH_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KH_TSAN 1
#endif
#endif
#ifdef KH_TSAN
#include <sanitizer/tsan_interface.h>
#endif

/* Kernel lock objects set aside KHOST_LOCK_WORDS longs, and khost_lock uses that storage directly
   as a pthread mutex. */
_Static_assert(sizeof(pthread_mutex_t) <= KHOST_LOCK_WORDS * sizeof(unsigned long), "lock storage");

/* Guards the lists and counters shared by all threads. Where a task's mu is needed too, it is
   taken inside this one (kh_each_named, kh_reap_commands); the opposite order could deadlock. */
static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;

/* ------------------------------------------------------------------ */
/* tasks                                                               */

enum { KH_FOREIGN = 0, KH_KTHREAD = 1, KH_COMMAND = 2 };

/* One thread as the kernel side sees it. Kernel code holds a pointer to storage, and the host
   casts that pointer back to the whole structure. */
struct kh_task {
	/* Must stay the first member: khost_thread_stop and khost_task_wake rely on its address being
	   that of the task. */
	_Alignas(16) unsigned char storage[KHOST_TASK_STORAGE];
	pthread_mutex_t mu;
	pthread_cond_t cv;
	/* Set by a wake and used up by the sleep it ends, so a wake that comes just before the sleep
	   still counts. */
	int woken;
	/* Set by the first wake; a kernel thread does not enter its function before that. */
	int started;
	int should_stop;
	int sigpending;
	int done;
	int result;
	/* This and irq_depth are changed by the owning thread alone, so they need no lock. */
	int atomic_depth;
	int irq_depth;
	/* Counts calls of khost_task_prepare_sleep, not completed sleeps. */
	long rounds;
	int last_timed_out; /* the last sleep ended at its time-out */
	long long asked;    /* jiffies its sleeps asked for (2^40 an unbounded one) */
	int held;	    /* not run again once a sleep ends, until released */
	int parked;	    /* held now, its sleep over */
	unsigned long long caps;
	unsigned int uid;
	/* Credentials a command's datagram carries (its socket's): those of
	 * the sender unless a test gives others. */
	unsigned long long sock_caps;
	unsigned int sock_uid;
	int pid;
	int kind;
	int (*fn)(void *);
	void *arg;
	pthread_t th;
	char name[32];
	struct kh_task *next;
	/* command threads: the datagram and the listener that carried it */
	void *nl;
	void *data;
	int len;
	unsigned int portid;
};

static __thread struct kh_task *tls_task;
/* A __thread variable has no destructor; this key exists so that a foreign thread's task is freed
   when the thread ends. */
static pthread_key_t g_task_key;
static pthread_once_t g_task_key_once = PTHREAD_ONCE_INIT;
static struct kh_task *g_live; /* kthreads and command threads, under g_mu */

static void kh_task_free(struct kh_task *t)
{
	pthread_mutex_destroy(&t->mu);
	pthread_cond_destroy(&t->cv);
	free(t);
}

static void kh_task_key_destroy(void *p)
{
	struct kh_task *t = p;

	/* Other kinds are freed by whoever joins them: khost_thread_stop for kernel threads,
	   kh_reap_commands for command threads. */
	if (t && t->kind == KH_FOREIGN)
		kh_task_free(t);
}

static void kh_task_key_make(void)
{
	pthread_key_create(&g_task_key, kh_task_key_destroy);
}

static struct kh_task *kh_task_new(int kind)
{
	struct kh_task *t = calloc(1, sizeof(*t));
	pthread_condattr_t ca;

	if (!t)
		return NULL;
	pthread_mutex_init(&t->mu, NULL);
	pthread_condattr_init(&ca);
	/* Sleep deadlines come from kh_now_ns, which reads the same clock; setting the wall clock does
	   not disturb them. */
	pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
	pthread_cond_init(&t->cv, &ca);
	pthread_condattr_destroy(&ca);
	t->kind = kind;
	/* Tasks start with all capabilities and uid 0. sock_caps and sock_uid stay 0 until a command's
	   sender is filled in. */
	t->caps = ~0ULL;
	t->uid = 0;
	return t;
}

/* A thread the host did not start, such as a test's main thread, gets its task on first use. That
   allocation may not fail, because callers use the result unchecked. */
static struct kh_task *kh_self(void)
{
	struct kh_task *t = tls_task;

	if (t)
		return t;
	t = kh_task_new(KH_FOREIGN);
	if (!t)
		abort();
	t->pid = (int)syscall(SYS_gettid);
	t->started = 1;
	tls_task = t;
	pthread_once(&g_task_key_once, kh_task_key_make);
	pthread_setspecific(g_task_key, t);
	return t;
}

void *khost_current_task(void)
{
	return kh_self()->storage;
}

int khost_current_pid(void)
{
	return kh_self()->pid;
}

static void kh_live_add(struct kh_task *t)
{
	pthread_mutex_lock(&g_mu);
	t->next = g_live;
	g_live = t;
	pthread_mutex_unlock(&g_mu);
}

static void kh_live_remove(struct kh_task *t)
{
	struct kh_task **pp;

	pthread_mutex_lock(&g_mu);
	for (pp = &g_live; *pp; pp = &(*pp)->next) {
		if (*pp == t) {
			*pp = t->next;
			break;
		}
	}
	pthread_mutex_unlock(&g_mu);
}

static void *kh_kthread_main(void *p)
{
	struct kh_task *t = p;
	int run;

	/* Comes first, so that host calls made from fn find this task instead of creating a foreign
	   one. */
	tls_task = t;
	t->pid = (int)syscall(SYS_gettid);
	pthread_mutex_lock(&t->mu);
	/* A new kernel thread waits here until khost_task_wake starts it or khost_thread_stop ends it. */
	while (!t->started && !t->should_stop)
		pthread_cond_wait(&t->cv, &t->mu);
	run = t->started;
	/* The wake that started the thread must not also cut short its first sleep. */
	t->woken = 0;
	pthread_mutex_unlock(&t->mu);
	/* A thread stopped before its first wake never runs fn and reports -EINTR. */
	t->result = run ? t->fn(t->arg) : -EINTR;
	pthread_mutex_lock(&t->mu);
	t->done = 1;
	pthread_mutex_unlock(&t->mu);
	return NULL;
}

void *khost_thread_create(int (*fn)(void *), void *arg, const char *name)
{
	struct kh_task *t = kh_task_new(KH_KTHREAD);

	if (!t)
		return NULL;
	t->fn = fn;
	t->arg = arg;
	snprintf(t->name, sizeof(t->name), "%s", name);
	if (pthread_create(&t->th, NULL, kh_kthread_main, t) != 0) {
		kh_task_free(t);
		return NULL;
	}
	kh_live_add(t);
	return t->storage;
}

int khost_thread_stop(void *task)
{
	/* Asks the thread to end, waits for it and returns its result. The task is freed, so the
	   pointer is dead afterwards and a second stop is not allowed. fn has to check
	   khost_thread_should_stop, or the join does not return. */
	struct kh_task *t = (struct kh_task *)task;
	int r;

	pthread_mutex_lock(&t->mu);
	__atomic_store_n(&t->should_stop, 1, __ATOMIC_SEQ_CST);
	/* Ends a sleep, the wait for the first start and a hold alike, since all three wait on cv. */
	t->woken = 1;
	pthread_cond_broadcast(&t->cv);
	pthread_mutex_unlock(&t->mu);
	pthread_join(t->th, NULL);
	r = t->result;
	kh_live_remove(t);
	kh_task_free(t);
	return r;
}

int khost_thread_should_stop(void)
{
	return __atomic_load_n(&kh_self()->should_stop, __ATOMIC_SEQ_CST);
}

int khost_task_wake(void *task)
{
	struct kh_task *t = (struct kh_task *)task;

	/* Setting the flags under mu closes the gap between a sleeper's test of woken and its wait,
	   where a broadcast alone would go unheard. */
	pthread_mutex_lock(&t->mu);
	t->woken = 1;
	t->started = 1;
	pthread_cond_broadcast(&t->cv);
	pthread_mutex_unlock(&t->mu);
	return 1;
}

void khost_task_prepare_sleep(void)
{
	struct kh_task *t = kh_self();

	pthread_mutex_lock(&t->mu);
	/* Call this before testing the condition to wait for: a wake after the test then sets woken
	   again, and the following khost_task_sleep returns at once. Clearing it after the test would
	   lose that wake. */
	t->woken = 0;
	t->rounds++;
	pthread_mutex_unlock(&t->mu);
}

static unsigned int g_scale = 1;

static int64_t kh_now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long khost_task_sleep(long timeout, int interruptible)
{
	struct kh_task *t = kh_self();
	/* MAX_SCHEDULE_TIMEOUT and other huge values count as unbounded, which also keeps the
	   multiplication below from overflowing for them. */
	int infinite = timeout >= LONG_MAX / 4;
	unsigned int scale = __atomic_load_n(&g_scale, __ATOMIC_RELAXED);
	int64_t start = kh_now_ns();
	/* One jiffy is a millisecond of scaled time: a timeout of 500 at scale 10 waits 50 ms. */
	int64_t span = infinite ? 0 : (int64_t)timeout * 1000000LL / scale;
	int64_t deadline = start + span;
	struct timespec dl = { (time_t)(deadline / 1000000000LL), (long)(deadline % 1000000000LL) };
	int timed_out = 0;
	long left;

	if (timeout <= 0)
		return 0;
	pthread_mutex_lock(&t->mu);
	/* Adds the unscaled request, so a test can check the asked time whatever the scale is. */
	t->asked += infinite ? (1LL << 40) : timeout;
	/* The signal flag needs no broadcast: it is set through khost_post_signal_self by the thread
	   itself, so it is already there when the sleep begins. */
	while (!t->woken && !(interruptible && t->sigpending)) {
		if (infinite) {
			pthread_cond_wait(&t->cv, &t->mu);
		} else if (pthread_cond_timedwait(&t->cv, &t->mu, &dl) == ETIMEDOUT) {
			timed_out = 1;
			break;
		}
	}
	/* The wake is used up here, before a possible hold, so one that arrives during the hold stays
	   set. */
	t->woken = 0;
	t->last_timed_out = timed_out;
	/* A held thread whose sleep ended waits for the run queue: it goes on
	 * only once released (or told to stop). A wake meanwhile is not lost. */
	while (t->held && !t->should_stop) {
		t->parked = 1;
		pthread_cond_wait(&t->cv, &t->mu);
	}
	t->parked = 0;
	pthread_mutex_unlock(&t->mu);
	if (infinite)
		return timeout;
	if (timed_out)
		return 0;
	/* Turns the real time left back into jiffies: 500 at scale 10, woken after 20 ms, leaves 30 ms
	   and gives 300. */
	left = (long)((deadline - kh_now_ns()) * scale / 1000000LL);
	/* At least 1, because 0 tells the caller that the time-out ran out. */
	return left > 0 ? left : 1;
}

int khost_signal_pending(void)
{
	return __atomic_load_n(&kh_self()->sigpending, __ATOMIC_SEQ_CST);
}

void khost_flush_signals(void)
{
	__atomic_store_n(&kh_self()->sigpending, 0, __ATOMIC_SEQ_CST);
}

void khost_post_signal_self(void)
{
	__atomic_store_n(&kh_self()->sigpending, 1, __ATOMIC_SEQ_CST);
}

int khost_last_sleep_timed_out_self(void)
{
	struct kh_task *t = kh_self();
	int n;

	pthread_mutex_lock(&t->mu);
	n = t->last_timed_out;
	pthread_mutex_unlock(&t->mu);
	return n;
}

/* One step over each running kernel thread of that name: the sum of their
 * sleeps (KH_ROUNDS) or of those parked by a hold (KH_PARKED), or the hold
 * set or cleared, giving how many there are. */
enum { KH_ROUNDS, KH_PARKED, KH_HOLD, KH_RELEASE };

/* Lives on g_mu staying held: khost_thread_stop has to take it to unlink a task before freeing it,
   so the task cannot go during the walk. With no thread of that name the result is 0. */
static long kh_each_named(const char *name, int op)
{
	struct kh_task *t;
	long n = 0;

	pthread_mutex_lock(&g_mu);
	for (t = g_live; t; t = t->next) {
		if (t->kind != KH_KTHREAD || strcmp(t->name, name) != 0)
			continue;
		pthread_mutex_lock(&t->mu);
		if (op == KH_ROUNDS) {
			n += t->rounds;
		} else if (op == KH_PARKED) {
			n += t->parked;
		} else {
			/* A running thread is not stopped by this; it parks at the end of its next sleep. The
			   broadcast lets a parked thread see its release. */
			t->held = op == KH_HOLD;
			pthread_cond_broadcast(&t->cv);
			n++;
		}
		pthread_mutex_unlock(&t->mu);
	}
	pthread_mutex_unlock(&g_mu);
	return n;
}

long khost_sleep_count_of(const char *name)
{
	return kh_each_named(name, KH_ROUNDS);
}

int khost_thread_hold(const char *name)
{
	return (int)kh_each_named(name, KH_HOLD);
}

int khost_thread_release(const char *name)
{
	return (int)kh_each_named(name, KH_RELEASE);
}

int khost_threads_parked(const char *name)
{
	return (int)kh_each_named(name, KH_PARKED);
}

long long khost_sleep_asked_self(void)
{
	struct kh_task *t = kh_self();
	long long n;

	pthread_mutex_lock(&t->mu);
	n = t->asked;
	pthread_mutex_unlock(&t->mu);
	return n;
}

long khost_sleep_count_self(void)
{
	struct kh_task *t = kh_self();
	long n;

	pthread_mutex_lock(&t->mu);
	n = t->rounds;
	pthread_mutex_unlock(&t->mu);
	return n;
}

unsigned long long khost_task_caps(void)
{
	return kh_self()->caps;
}

unsigned int khost_task_uid(void)
{
	return kh_self()->uid;
}

/* ------------------------------------------------------------------ */
/* context checks                                                      */

void khost_bug(const char *file, int line, const char *what)
{
	/* Does not return: it prints up to 64 frames and aborts. backtrace_symbols_fd writes straight
	   to descriptor 2 without allocating, which matters when the heap is what went wrong. */
	void *frames[64];
	int n = backtrace(frames, 64);

	fprintf(stderr, "BUG: %s at %s:%d\n", what, file, line);
	backtrace_symbols_fd(frames, n, 2);
	abort();
}

void khost_atomic_enter(void)
{
	/* A depth, not a flag, so that the release of an inner lock does not end the outer one's
	   section. */
	kh_self()->atomic_depth++;
}

void khost_atomic_leave(void)
{
	kh_self()->atomic_depth--;
}

void khost_irq_enter(void)
{
	kh_self()->irq_depth++;
}

void khost_irq_leave(void)
{
	kh_self()->irq_depth--;
}

int khost_in_irq(void)
{
	return kh_self()->irq_depth > 0;
}

void khost_might_sleep(const char *file, int line)
{
	/* The check is made at each call, even if the caller would not have had to sleep this time;
	   that makes a wrong context show up without the rare timing. */
	struct kh_task *t = kh_self();

	if (t->atomic_depth > 0)
		khost_bug(file, line, "sleeping function called from invalid context (spin lock held)");
	if (t->irq_depth > 0)
		khost_bug(file, line, "sleeping function called from invalid context (completion context)");
}

/* ------------------------------------------------------------------ */
/* locks                                                               */

void khost_lock(void *storage)
{
	pthread_mutex_lock((pthread_mutex_t *)storage);
}

void khost_unlock(void *storage)
{
	pthread_mutex_unlock((pthread_mutex_t *)storage);
}

int khost_trylock(void *storage)
{
	/* Gives 1 when the lock was taken, the reverse of pthread_mutex_trylock, which gives 0. */
	return pthread_mutex_trylock((pthread_mutex_t *)storage) == 0;
}

static inline void kh_cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#endif
}

/* The thread checker is told these are locks (lock sets in its reports,
 * lock-order checks) and leaves the atomics inside them alone. */
void khost_spin_lock(int *word)
{
	unsigned int spins = 0;

#ifdef KH_TSAN
	__tsan_mutex_pre_lock(word, 0);
#endif
	/* Tries to take the word with an exchange, then spins on plain loads until it looks free, so
	   waiters do not keep pulling the cache line from the holder. */
	while (__atomic_exchange_n(word, 1, __ATOMIC_ACQUIRE)) {
		while (__atomic_load_n(word, __ATOMIC_RELAXED)) {
			/* A holder here can be preempted, which a kernel spin
			 * lock holder cannot: past a short spin, give way. */
			if (++spins < 128)
				kh_cpu_relax();
			else
				sched_yield();
		}
	}
#ifdef KH_TSAN
	__tsan_mutex_post_lock(word, 0, 0);
#endif
}

void khost_spin_unlock(int *word)
{
#ifdef KH_TSAN
	__tsan_mutex_pre_unlock(word, 0);
#endif
	/* Pairs with the acquiring exchange in khost_spin_lock: what the holder wrote is visible to
	   the next one. */
	__atomic_store_n(word, 0, __ATOMIC_RELEASE);
#ifdef KH_TSAN
	__tsan_mutex_post_unlock(word, 0);
#endif
}

__attribute__((constructor)) static void kh_check_lock_zero(void)
{
	/* Kernel locks start out as zeroed memory. */
	static const pthread_mutex_t init = PTHREAD_MUTEX_INITIALIZER;
	static const unsigned char zero[sizeof(pthread_mutex_t)];

	/* Runs before main. Lock storage is used without an initializing call, so on a platform where
	   this did not hold the locks would misbehave later and far from the cause. */
	if (memcmp(&init, zero, sizeof(zero)) != 0) {
		fprintf(stderr, "kernel host: a zeroed mutex is not an unlocked one here\n");
		abort();
	}
}

/* ------------------------------------------------------------------ */
/* time                                                                */

static int64_t g_time_base_ns;
/* The tick count begins here, not at 0, on the first call of khost_jiffies. */
static unsigned long g_time_base_jiffies = 300000UL;

unsigned long khost_jiffies(void)
{
	int64_t now = kh_now_ns();
	unsigned long j;

	pthread_mutex_lock(&g_mu);
	if (!g_time_base_ns)
		g_time_base_ns = now;
	/* At scale 4, 250 ms after the base give 250 * 4 = 1000 jiffies on top of it, 301000 in all at
	   the start. */
	j = g_time_base_jiffies + (unsigned long)((now - g_time_base_ns) * g_scale / 1000000LL);
	pthread_mutex_unlock(&g_mu);
	return j;
}

void khost_set_time_scale(unsigned int scale)
{
	/* Read under the old scale and made the new base, so the tick count goes on from where it was
	   instead of jumping when the factor changes. */
	unsigned long j = khost_jiffies();

	pthread_mutex_lock(&g_mu);
	g_time_base_ns = kh_now_ns();
	g_time_base_jiffies = j;
	/* A scale of 0 becomes 1, since khost_task_sleep divides by it. */
	__atomic_store_n(&g_scale, scale ? scale : 1, __ATOMIC_RELAXED);
	pthread_mutex_unlock(&g_mu);
}

unsigned int khost_time_scale(void)
{
	return __atomic_load_n(&g_scale, __ATOMIC_RELAXED);
}

static unsigned int g_peer_scale; /* 0: socket time-outs follow g_scale */

void khost_set_peer_time_scale(unsigned int scale)
{
	__atomic_store_n(&g_peer_scale, scale, __ATOMIC_RELAXED);
}

void khost_wall_time(long long *sec, long long *usec)
{
	/* Wall time is the real one; the time scale does not apply to it. */
	struct timespec ts;

	clock_gettime(CLOCK_REALTIME, &ts);
	*sec = ts.tv_sec;
	*usec = ts.tv_nsec / 1000;
}

/* ------------------------------------------------------------------ */
/* memory                                                              */

/* 32 bytes ahead of each block, no more: the module allocates a small
 * record per write, and the host's share of that memory should stay small. */
#define KH_MEM_MAGIC 0x6b686d65U
struct kh_alloc {
	uint32_t magic;
	/* 0 for kmalloc, 1 for vmalloc, another value for an object of a slab cache; khost_free
	   compares it. */
	int kind;
	unsigned long size;
	struct kh_alloc *prev, *next;
	/* Aligned to 16 bytes like malloc's own blocks; khost_alloc_kind relies on this to rule out
	   other pointers. */
	_Alignas(16) unsigned char data[];
};
_Static_assert(sizeof(struct kh_alloc) == 32, "allocation header");

/* Every accounted block, newest first, under its own spin lock: kmalloc
 * and kfree are on every write's path, and nothing else waits there. */
static int g_alloc_lock;
static struct kh_alloc *g_allocs;
static long g_alloc_count;
static int g_fail_nth[KHOST_FAIL_POINTS];
static int g_fail_always[KHOST_FAIL_POINTS];

int khost_should_fail(int point)
{
	if (point < 0 || point >= KHOST_FAIL_POINTS)
		return 0;
	/* Looked at first, so a countdown set by khost_fail_nth does not move while the point always
	   fails. */
	if (__atomic_load_n(&g_fail_always[point], __ATOMIC_ACQUIRE))
		return 1;
	return khost_count_down(&g_fail_nth[point]);
}

void khost_fail_always(int point, int on)
{
	if (point < 0 || point >= KHOST_FAIL_POINTS)
		return;
	__atomic_store_n(&g_fail_always[point], on ? 1 : 0, __ATOMIC_RELEASE);
}

void khost_fail_nth(int point, int nth)
{
	if (point < 0 || point >= KHOST_FAIL_POINTS)
		return;
	__atomic_store_n(&g_fail_nth[point], nth > 0 ? nth : 0, __ATOMIC_RELEASE);
}

void *khost_alloc(unsigned long size, int kind, int zero)
{
	struct kh_alloc *a;

	/* Slab objects share the kmalloc failure point; vmalloc has its own. */
	if (khost_should_fail(kind == 1 ? KHOST_FAIL_VMALLOC : KHOST_FAIL_KMALLOC))
		return NULL;
	a = zero ? calloc(1, sizeof(*a) + size) : malloc(sizeof(*a) + size);
	if (!a)
		return NULL;
	a->magic = KH_MEM_MAGIC;
	a->kind = kind;
	a->size = size;
	a->prev = NULL;
	khost_spin_lock(&g_alloc_lock);
	/* Pushed at the head. Together with prev this lets khost_free unlink a block without
	   searching. */
	a->next = g_allocs;
	if (g_allocs)
		g_allocs->prev = a;
	g_allocs = a;
	g_alloc_count++;
	khost_spin_unlock(&g_alloc_lock);
	return a->data;
}

void khost_free(void *p, int kind)
{
	/* p must not be NULL: the header is looked for just ahead of it, and khost_bug stops the
	   process if the magic is not there. */
	struct kh_alloc *a = (struct kh_alloc *)((unsigned char *)p - offsetof(struct kh_alloc, data));

	if (a->magic != KH_MEM_MAGIC)
		khost_bug(__FILE__, __LINE__, "free of memory the kernel did not hand out");
	/* Memory must go back through the call that matches its origin; mixing them works here by
	   chance but not in a kernel. */
	if (a->kind != kind)
		khost_bug(__FILE__, __LINE__,
			  kind == 1 ? "vfree of memory not from vmalloc"
			  : kind == 0 ? "kfree of memory not from kmalloc"
				      : "kmem_cache_free of memory not from a cache");
	khost_spin_lock(&g_alloc_lock);
	if (a->prev)
		a->prev->next = a->next;
	else
		g_allocs = a->next;
	if (a->next)
		a->next->prev = a->prev;
	g_alloc_count--;
	khost_spin_unlock(&g_alloc_lock);
	a->magic = 0;
	free(a);
}

int khost_alloc_kind(const void *p)
{
	const struct kh_alloc *a;

	/* Blocks start on 16-byte boundaries, so other addresses cannot be one. For the rest, the 32
	   bytes ahead of p are read and must be readable. */
	if (!p || (uintptr_t)p < sizeof(struct kh_alloc) || ((uintptr_t)p & 15))
		return -1;
	a = (const struct kh_alloc *)((const unsigned char *)p - offsetof(struct kh_alloc, data));
	return a->magic == KH_MEM_MAGIC ? a->kind : -1;
}

void *khost_raw_alloc(unsigned long size)
{
	/* For the host's own objects: not on the list of accounted blocks, not subject to injected
	   failures, zeroed, and aborting instead of returning NULL. Such memory goes back through
	   khost_raw_free, as khost_free would find no header. */
	void *p = calloc(1, size ? size : 1);

	if (!p)
		abort();
	return p;
}

void khost_raw_free(void *p)
{
	free(p);
}

void khost_random_bytes(void *buf, int n)
{
	unsigned char *p = buf;

	while (n > 0) {
		/* getrandom may return fewer bytes than asked or be interrupted by a signal; the loop goes
		   on until the buffer is full. */
		ssize_t r = getrandom(p, (size_t)n, 0);

		if (r < 0) {
			if (errno == EINTR)
				continue;
			abort();
		}
		p += r;
		n -= (int)r;
	}
}

/* ------------------------------------------------------------------ */
/* log                                                                 */

static char **g_log;
static size_t g_log_n, g_log_cap;
static pthread_cond_t g_log_cv = PTHREAD_COND_INITIALIZER;
/* -1 means undecided: the first logged line then looks at KHOST_LOG_ECHO. */
static int g_log_echo = -1;
static void (*g_log_hook)(const char *line, void *arg);
static void *g_log_hook_arg;
/* Calls of the hook in progress: a hook is replaced (and its argument may
 * go away) only once none is running. */
static int g_log_hook_calls;
static pthread_cond_t g_log_hook_cv = PTHREAD_COND_INITIALIZER;

void khost_log_set_hook(void (*fn)(const char *line, void *arg), void *arg)
{
	pthread_mutex_lock(&g_mu);
	g_log_hook = fn;
	g_log_hook_arg = arg;
	/* The wait gives up g_mu, so running hooks can finish. The hook itself must not call this, as
	   it would wait for its own call to end. */
	while (g_log_hook_calls > 0)
		pthread_cond_wait(&g_log_hook_cv, &g_mu);
	pthread_mutex_unlock(&g_mu);
}

void khost_log_line(int level, const char *text)
{
	size_t len = strlen(text);
	void (*hook)(const char *, void *);
	void *hook_arg;
	char *line;

	/* Stored lines carry no trailing newline, so khost_log_dump can add exactly one. */
	while (len && text[len - 1] == '\n')
		len--;
	line = strndup(text, len);
	if (!line)
		return;
	pthread_mutex_lock(&g_mu);
	if (g_log_echo < 0)
		g_log_echo = getenv("KHOST_LOG_ECHO") != NULL;
	if (g_log_echo)
		fprintf(stderr, "[kernel %d] %s\n", level, line);
	if (g_log_n == g_log_cap) {
		/* Room doubles: 256, 512, 1024 lines. If it cannot grow, this line is dropped and the
		   earlier ones stay. */
		size_t cap = g_log_cap ? g_log_cap * 2 : 256;
		char **n = realloc(g_log, cap * sizeof(*n));

		if (!n) {
			pthread_mutex_unlock(&g_mu);
			free(line);
			return;
		}
		g_log = n;
		g_log_cap = cap;
	}
	g_log[g_log_n++] = line;
	pthread_cond_broadcast(&g_log_cv);
	/* Copied under the lock and counted, so khost_log_set_hook cannot return while this call still
	   uses the old argument. */
	hook = g_log_hook;
	hook_arg = g_log_hook_arg;
	if (hook)
		g_log_hook_calls++;
	pthread_mutex_unlock(&g_mu);
	if (hook) {
		/* Called without g_mu, so the hook may use the log functions, and its own line is already
		   stored. It gets the text as passed in, newline included. */
		hook(text, hook_arg);
		pthread_mutex_lock(&g_mu);
		if (--g_log_hook_calls == 0)
			pthread_cond_broadcast(&g_log_hook_cv);
		pthread_mutex_unlock(&g_mu);
	}
}

/* Needs g_mu held. Counts matching lines, so a needle found twice in one line counts once. */
static int kh_log_count_locked(const char *needle)
{
	int n = 0;
	size_t i;

	for (i = 0; i < g_log_n; i++)
		if (strstr(g_log[i], needle))
			n++;
	return n;
}

int khost_log_count(const char *needle)
{
	int n;

	pthread_mutex_lock(&g_mu);
	n = kh_log_count_locked(needle);
	pthread_mutex_unlock(&g_mu);
	return n;
}

int khost_log_wait(const char *needle, int timeout_ms)
{
	struct timespec dl;
	int seen;

	/* g_log_cv has the default attributes, whose clock is the realtime one, so the deadline must
	   be on it too. */
	clock_gettime(CLOCK_REALTIME, &dl);
	dl.tv_sec += timeout_ms / 1000;
	dl.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
	/* Keeps tv_nsec below one second: 900000000 plus 250 ms gives 1150000000, which becomes one
	   more second and 150000000. */
	if (dl.tv_nsec >= 1000000000L) {
		dl.tv_sec++;
		dl.tv_nsec -= 1000000000L;
	}
	pthread_mutex_lock(&g_mu);
	while (!(seen = kh_log_count_locked(needle) > 0))
		if (pthread_cond_timedwait(&g_log_cv, &g_mu, &dl) == ETIMEDOUT) {
			/* A last look, as the line may have come in just as the time ran out. */
			seen = kh_log_count_locked(needle) > 0;
			break;
		}
	pthread_mutex_unlock(&g_mu);
	return seen;
}

void khost_log_clear(void)
{
	size_t i;

	pthread_mutex_lock(&g_mu);
	for (i = 0; i < g_log_n; i++)
		free(g_log[i]);
	/* The array and its capacity are kept for the next lines. */
	g_log_n = 0;
	pthread_mutex_unlock(&g_mu);
}

void khost_log_dump(char *buf, size_t len)
{
	size_t used = 0, i;

	if (!len)
		return;
	buf[0] = '\0';
	pthread_mutex_lock(&g_mu);
	for (i = 0; i < g_log_n && used + 1 < len; i++) {
		/* snprintf returns the length it wanted, so a cut line pushes used past len and the loop
		   condition ends the dump. The buffer stays terminated. */
		int n = snprintf(buf + used, len - used, "%s\n", g_log[i]);

		if (n < 0)
			break;
		used += (size_t)n;
	}
	pthread_mutex_unlock(&g_mu);
}

void khost_log_echo(int on)
{
	pthread_mutex_lock(&g_mu);
	g_log_echo = on;
	pthread_mutex_unlock(&g_mu);
}

/* ------------------------------------------------------------------ */
/* netlink listener                                                    */

/* Longest datagram the listener takes; a longer one is dropped. */
#define KH_NL_DATAGRAM_MAX 65536

/* A listener shared by its opener, its dispatch thread and the commands in progress. It goes away
   when refs reaches 0. */
struct kh_nl {
	int fd;
	/* A pipe: a byte written to its end 1 gets the dispatch thread out of poll. */
	int wake[2];
	khost_nl_deliver_fn deliver;
	void (*release)(void *ctx);
	void *ctx;
	pthread_t th;
	int closing;
	/* One for the opener until khost_nl_close and one for each command being delivered. */
	int refs;
	/* The dispatch's receive buffer. The listener owns it, not the
	 * dispatch thread's stack: a leak checker may skip a live thread's
	 * stack (LeakSanitizer finds threads by kernel thread id, and once a
	 * process has started enough threads for the ids to come round, a
	 * new thread can be taken for an old, joined one of the same id), and
	 * then reports whatever only that stack held. */
	unsigned char *buf;
};

static unsigned int g_nl_port = KHOST_NETLINK_TEST_PORT;
static unsigned int g_nl_bound;
static int g_nl_open;
static struct kh_nl *g_nl_last; /* the listener opened last, until closed */

void khost_set_netlink_port(unsigned int port)
{
	pthread_mutex_lock(&g_mu);
	/* Takes effect at the next khost_nl_open; an open listener keeps its port. */
	g_nl_port = port;
	pthread_mutex_unlock(&g_mu);
}

unsigned int khost_netlink_bound_port(void)
{
	unsigned int p;

	pthread_mutex_lock(&g_mu);
	p = g_nl_bound;
	pthread_mutex_unlock(&g_mu);
	return p;
}

static void kh_nl_put(struct kh_nl *h)
{
	if (__atomic_sub_fetch(&h->refs, 1, __ATOMIC_ACQ_REL) != 0)
		return;
	/* No delivery can be running any more, so the context can go. The descriptor is closed this
	   late because running commands may still reach it through h. */
	h->release(h->ctx);
	close(h->fd);
	close(h->wake[0]);
	close(h->wake[1]);
	pthread_mutex_lock(&g_mu);
	g_nl_open--;
	pthread_mutex_unlock(&g_mu);
	free(h->buf);
	free(h);
}

/* The sender's effective capabilities, from its process status; none when
 * they cannot be read. */
static unsigned long long kh_caps_of(int pid)
{
	char path[64], line[256];
	unsigned long long caps = 0;
	FILE *f;

	/* pid 0 is what the dispatch has when a datagram carried no credentials: the sender then
	   counts as having no capabilities. */
	if (pid <= 0)
		return 0;
	snprintf(path, sizeof(path), "/proc/%d/status", pid);
	f = fopen(path, "re");
	if (!f)
		return 0;
	/* The value is hexadecimal: a CapEff of 0000000000200000 has bit 21 alone set. */
	while (fgets(line, sizeof(line), f))
		if (sscanf(line, "CapEff: %llx", &caps) == 1)
			break;
	fclose(f);
	return caps;
}

static void *kh_command_main(void *p)
{
	struct kh_task *t = p;
	struct kh_nl *h = t->nl;

	/* Makes the sender's task the current one, so capability and uid questions asked inside
	   deliver are answered for the sender. */
	tls_task = t;
	t->pid = (int)syscall(SYS_gettid);
	h->deliver(h->ctx, t->data, t->len, t->portid);
	free(t->data);
	t->data = NULL;
	kh_nl_put(h);
	pthread_mutex_lock(&t->mu);
	/* Set last, after the listener's reference is dropped: once a command counts as finished, it
	   no longer keeps the listener open. */
	t->done = 1;
	pthread_mutex_unlock(&t->mu);
	return NULL;
}

/* Joins command threads that have ended; all of them when wait_all. */
static int kh_reap_commands(int wait_all, int timeout_ms)
{
	int64_t deadline = kh_now_ns() + (int64_t)timeout_ms * 1000000LL;
	int left;

	for (;;) {
		struct kh_task *done = NULL, **pp;

		left = 0;
		pthread_mutex_lock(&g_mu);
		/* Finished commands are unlinked under g_mu, so two callers cannot join the same thread,
		   and are joined after it is released. */
		for (pp = &g_live; *pp;) {
			struct kh_task *t = *pp;
			int finished;

			if (t->kind != KH_COMMAND) {
				pp = &t->next;
				continue;
			}
			pthread_mutex_lock(&t->mu);
			finished = t->done;
			pthread_mutex_unlock(&t->mu);
			if (finished) {
				*pp = t->next;
				t->next = done;
				done = t;
			} else {
				left++;
				pp = &t->next;
			}
		}
		pthread_mutex_unlock(&g_mu);
		while (done) {
			struct kh_task *t = done;

			done = t->next;
			pthread_join(t->th, NULL);
			kh_task_free(t);
		}
		/* Without wait_all this is a single pass. The result is the number of commands still
		   running, above 0 if the time ran out. */
		if (!wait_all || !left || kh_now_ns() > deadline)
			return left;
		usleep(2000);
	}
}

static void *kh_nl_dispatch(void *p)
{
	struct kh_nl *h = p;
	const size_t cap = KH_NL_DATAGRAM_MAX;
	unsigned char *buf = h->buf;

	for (;;) {
		struct pollfd pfd[2] = { { h->fd, POLLIN, 0 }, { h->wake[0], POLLIN, 0 } };
		struct sockaddr_nl from;
		/* The union gives the control buffer the alignment a cmsghdr needs, which a plain char
		   array would not have. */
		union {
			struct cmsghdr align;
			char space[CMSG_SPACE(sizeof(struct ucred))];
		} ctl;
		struct iovec iov = { buf, cap };
		struct msghdr msg;
		struct cmsghdr *cm;
		struct ucred cred = { 0, (uid_t)-1, (gid_t)-1 };
		struct kh_task *t;
		ssize_t n;

		if (poll(pfd, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		/* Closing comes before reading: datagrams still queued are left unread. */
		if (pfd[1].revents)
			break;
		memset(&msg, 0, sizeof(msg));
		msg.msg_name = &from;
		msg.msg_namelen = sizeof(from);
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = &ctl;
		msg.msg_controllen = sizeof(ctl);
		n = recvmsg(h->fd, &msg, MSG_DONTWAIT);
		if (n < 0) {
			/* ENOBUFS says that the receive queue overflowed and datagrams were lost; the listener
			   itself goes on. */
			if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS)
				continue;
			break;
		}
		/* Ended command threads are collected with each datagram received, so they do not pile up
		   until unload. */
		kh_reap_commands(0, 0);
		if (n == 0 || (msg.msg_flags & MSG_TRUNC))
			continue;
		for (cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm))
			if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_CREDENTIALS)
				memcpy(&cred, CMSG_DATA(cm), sizeof(cred));

		/* Each command runs on a thread of its own, in the sender's
		 * name, so two senders race as they can in a kernel. */
		t = kh_task_new(KH_COMMAND);
		if (!t)
			continue;
		/* The command gets a copy, because buf is overwritten by the next datagram while the
		   command still runs. */
		t->data = malloc((size_t)n);
		if (!t->data) {
			kh_task_free(t);
			continue;
		}
		memcpy(t->data, buf, (size_t)n);
		t->len = (int)n;
		t->portid = from.nl_pid;
		t->uid = cred.uid;
		/* Read when the datagram is handled, not when it was sent: a sender that has already
		   exited has none. */
		t->caps = kh_caps_of(cred.pid);
		t->sock_uid = t->uid;
		t->sock_caps = t->caps;
		t->started = 1;
		snprintf(t->name, sizeof(t->name), "nl-cmd-%u", from.nl_pid);
		t->nl = h;
		/* Taken before the thread exists, so a close in between cannot free the listener under it.
		   The failure path below gives it back. */
		__atomic_add_fetch(&h->refs, 1, __ATOMIC_ACQ_REL);
		kh_live_add(t);
		if (pthread_create(&t->th, NULL, kh_command_main, t) != 0) {
			kh_live_remove(t);
			free(t->data);
			kh_task_free(t);
			kh_nl_put(h);
		}
	}
	return NULL;
}

/* The fixed test port may be held for a moment by another program's
 * listener (test programs run side by side): wait a while for it. */
static int kh_nl_bind(int fd, struct sockaddr_nl *addr)
{
	int64_t deadline = kh_now_ns() + 10000000000LL;

	for (;;) {
		if (bind(fd, (struct sockaddr *)addr, sizeof(*addr)) == 0)
			return 0;
		/* Port 0 lets the system choose, so waiting would not help there. Otherwise a busy port is
		   tried again each 20 ms for up to 10 s. */
		if (errno != EADDRINUSE || addr->nl_pid == 0 || kh_now_ns() > deadline)
			return -1;
		usleep(20000);
	}
}

void *khost_nl_open(khost_nl_deliver_fn deliver, void (*release)(void *ctx), void *ctx)
{
	struct kh_nl *h = calloc(1, sizeof(*h));
	struct sockaddr_nl addr;
	socklen_t alen = sizeof(addr);
	int on = 1;

	if (!h)
		return NULL;
	h->buf = malloc(KH_NL_DATAGRAM_MAX);
	if (!h->buf) {
		free(h);
		return NULL;
	}
	h->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
	if (h->fd < 0) {
		free(h->buf);
		free(h);
		return NULL;
	}
	memset(&addr, 0, sizeof(addr));
	addr.nl_family = AF_NETLINK;
	pthread_mutex_lock(&g_mu);
	addr.nl_pid = g_nl_port;
	pthread_mutex_unlock(&g_mu);
	/* SO_PASSCRED makes the system attach the sender's credentials, which the dispatch reads.
	   getsockname gives the real port when 0 was asked for. The pipe is made last, so on failure
	   the socket is the one descriptor to close. */
	if (setsockopt(h->fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) < 0 || kh_nl_bind(h->fd, &addr) < 0 ||
	    getsockname(h->fd, (struct sockaddr *)&addr, &alen) < 0 || pipe2(h->wake, O_CLOEXEC) < 0) {
		fprintf(stderr, "kernel host: netlink listener on port %u: %s\n", addr.nl_pid, strerror(errno));
		close(h->fd);
		free(h->buf);
		free(h);
		return NULL;
	}
	/* Filled in before the thread starts, which may deliver a datagram at once. Until then a
	   failure leaves ctx with the caller, as release is not called. */
	h->deliver = deliver;
	h->release = release;
	h->ctx = ctx;
	h->refs = 1;
	if (pthread_create(&h->th, NULL, kh_nl_dispatch, h) != 0) {
		close(h->fd);
		close(h->wake[0]);
		close(h->wake[1]);
		free(h->buf);
		free(h);
		return NULL;
	}
	pthread_mutex_lock(&g_mu);
	g_nl_bound = addr.nl_pid;
	g_nl_open++;
	g_nl_last = h;
	pthread_mutex_unlock(&g_mu);
	return h;
}

void khost_nl_close(void *handle)
{
	struct kh_nl *h = handle;
	char c = 1;

	if (!h)
		return;
	/* From here khost_nl_send refuses, so a command still running cannot reply on a closing
	   listener. */
	__atomic_store_n(&h->closing, 1, __ATOMIC_SEQ_CST);
	if (write(h->wake[1], &c, 1) < 0)
		perror("kernel host: netlink wake");
	/* After the join no new command can come from the socket, and h->th is done with h. */
	pthread_join(h->th, NULL);
	pthread_mutex_lock(&g_mu);
	g_nl_bound = 0;
	if (g_nl_last == h)
		g_nl_last = NULL;
	pthread_mutex_unlock(&g_mu);
	/* Gives up the opener's reference. If a command still runs, the last one to finish frees the
	   listener and its context. */
	kh_nl_put(h);
}

static int kh_netlink_deliver(const void *data, int len, unsigned int portid, int given, unsigned int sock_uid,
			      unsigned long long sock_caps)
{
	struct kh_task *t, *caller;
	struct kh_nl *h;

	/* What the listener's dispatch drops: nothing, or more than it reads. */
	if (!data || len <= 0 || len > KH_NL_DATAGRAM_MAX)
		return -EINVAL;
	pthread_mutex_lock(&g_mu);
	h = g_nl_last;
	/* Taken under g_mu, where khost_nl_close clears g_nl_last before it drops its own reference;
	   the listener found here is therefore still alive. */
	if (h)
		__atomic_add_fetch(&h->refs, 1, __ATOMIC_ACQ_REL);
	pthread_mutex_unlock(&g_mu);
	if (!h)
		return -ENOTCONN;
	t = kh_task_new(KH_COMMAND);
	if (!t) {
		kh_nl_put(h);
		return -ENOMEM;
	}
	/* The sender is this process: its credentials, as the dispatch reads
	 * them from a datagram's sender. */
	t->pid = (int)syscall(SYS_gettid);
	t->uid = (unsigned int)geteuid();
	t->caps = kh_caps_of((int)getpid());
	/* A caller may give the socket other credentials than the sending process has; uid and caps
	   stay those of the process. */
	t->sock_uid = given ? sock_uid : t->uid;
	t->sock_caps = given ? sock_caps : t->caps;
	t->started = 1;
	t->portid = portid;
	snprintf(t->name, sizeof(t->name), "nl-cmd-%u", portid);
	/* Delivery runs on the calling thread, without a socket or a new thread, and returns when the
	   command is done. The caller's own task is put back afterwards, so its lock depth and sleep
	   counts are untouched. */
	caller = tls_task;
	tls_task = t;
	h->deliver(h->ctx, data, len, portid);
	tls_task = caller;
	/* This task was not put on g_live, so nobody else can find or join it. */
	kh_task_free(t);
	kh_nl_put(h);
	return 0;
}

int khost_netlink_deliver(const void *data, int len, unsigned int portid)
{
	return kh_netlink_deliver(data, len, portid, 0, 0, 0);
}

int khost_netlink_deliver_from(const void *data, int len, unsigned int portid, unsigned int sock_uid,
			       unsigned long long sock_caps)
{
	return kh_netlink_deliver(data, len, portid, 1, sock_uid, sock_caps);
}

unsigned long long khost_nl_sender_caps(void)
{
	/* The credentials of the sending socket, which can differ from those of the sending task given
	   by khost_task_caps. */
	return kh_self()->sock_caps;
}

unsigned int khost_nl_sender_uid(void)
{
	return kh_self()->sock_uid;
}

int khost_nl_send(void *handle, unsigned int portid, const void *data, int len, int nonblock)
{
	struct kh_nl *h = handle;
	struct sockaddr_nl to;

	if (!h || __atomic_load_n(&h->closing, __ATOMIC_SEQ_CST))
		return -ECONNREFUSED;
	memset(&to, 0, sizeof(to));
	to.nl_family = AF_NETLINK;
	to.nl_pid = portid;
	/* Without nonblock the call may wait for room in the receiver's queue; with it, a full queue
	   gives -EAGAIN. */
	if (sendto(h->fd, data, (size_t)len, nonblock ? MSG_DONTWAIT : 0, (struct sockaddr *)&to, sizeof(to)) < 0)
		return -errno;
	return len;
}

/* ------------------------------------------------------------------ */
/* TCP sockets                                                         */

#define KH_MAX_FD 4096
static struct {
	/* Indexed by descriptor, then 0 for receive and 1 for send. Holds the time-outs as asked for,
	   before scaling. */
	long long sec[2], usec[2];
} g_sock_timeo[KH_MAX_FD];
static int g_open_socks;

#define KH_OBJECT_KINDS 3
/* The kind is an index that must agree with the table of texts in khost_leftovers. */
static int g_objects[KH_OBJECT_KINDS];

void khost_count_object(int kind, int delta)
{
	if (kind < 0 || kind >= KH_OBJECT_KINDS)
		return;
	pthread_mutex_lock(&g_mu);
	g_objects[kind] += delta;
	pthread_mutex_unlock(&g_mu);
}
static int g_piece_min, g_piece_max;
static int g_send_error, g_recv_error;

void khost_set_io_pieces(int min_bytes, int max_bytes)
{
	pthread_mutex_lock(&g_mu);
	/* A max_bytes of 0 or less turns the splitting off. Otherwise min_bytes must not be above
	   max_bytes. */
	g_piece_min = min_bytes;
	g_piece_max = max_bytes;
	pthread_mutex_unlock(&g_mu);
}

void khost_inject_send_error(int err)
{
	/* Returned to the next send unchanged, so it should be a negative errno; a positive value
	   would look like a byte count. */
	__atomic_store_n(&g_send_error, err, __ATOMIC_SEQ_CST);
}

void khost_inject_recv_error(int err)
{
	__atomic_store_n(&g_recv_error, err, __ATOMIC_SEQ_CST);
}

int khost_sock_create(int family, int type, int protocol)
{
	int fd = socket(family, type | SOCK_CLOEXEC, protocol);

	if (fd < 0)
		return -errno;
	/* The time-out table is indexed by descriptor, so one beyond its end is refused. */
	if (fd >= KH_MAX_FD) {
		close(fd);
		return -EMFILE;
	}
	pthread_mutex_lock(&g_mu);
	g_open_socks++;
	/* The system reuses descriptor numbers, so the time-outs of an earlier socket with this number
	   are wiped. */
	memset(&g_sock_timeo[fd], 0, sizeof(g_sock_timeo[fd]));
	pthread_mutex_unlock(&g_mu);
	return fd;
}

int khost_sock_connect(int fd, const void *addr, int addrlen)
{
	if (connect(fd, (const struct sockaddr *)addr, (socklen_t)addrlen) < 0)
		return errno == EINPROGRESS ? -ETIMEDOUT : -errno;
	return 0;
}

int khost_sock_set_timeout(int fd, int send, long long sec, long long usec)
{
	unsigned int scale = __atomic_load_n(&g_peer_scale, __ATOMIC_RELAXED);
	long long us;

	if (!scale)
		scale = khost_time_scale();
	/* The peer scale wins when set, else the general one applies: 30 s at scale 10 become 3 s of
	   real waiting. */
	us = (sec * 1000000LL + usec) / scale;
	struct timeval tv;

	/* A time-out that scaling shrank to 0 would mean waiting without limit, so it becomes 1 us. */
	if (us == 0 && (sec || usec))
		us = 1;
	tv.tv_sec = (time_t)(us / 1000000LL);
	tv.tv_usec = (suseconds_t)(us % 1000000LL);
	if (setsockopt(fd, SOL_SOCKET, send ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, sizeof(tv)) < 0)
		return -errno;
	pthread_mutex_lock(&g_mu);
	g_sock_timeo[fd].sec[send ? 1 : 0] = sec;
	g_sock_timeo[fd].usec[send ? 1 : 0] = usec;
	pthread_mutex_unlock(&g_mu);
	return 0;
}

int khost_sock_get_timeout(int fd, int send, long long *sec, long long *usec)
{
	if (fd < 0 || fd >= KH_MAX_FD)
		return -EBADF;
	pthread_mutex_lock(&g_mu);
	*sec = g_sock_timeo[fd].sec[send ? 1 : 0];
	*usec = g_sock_timeo[fd].usec[send ? 1 : 0];
	pthread_mutex_unlock(&g_mu);
	return 0;
}

/* Trims the transfer to one piece when pieces are set. */
static int kh_pieces(const struct khost_iov *in, int n, struct iovec *out)
{
	unsigned long limit = ~0UL;
	int i, m = 0;

	pthread_mutex_lock(&g_mu);
	if (g_piece_max > 0) {
		unsigned int r;

		khost_random_bytes(&r, sizeof(r));
		/* With a minimum of 1 and a maximum of 4, the limit is 1 + r % 4, so 1 to 4 bytes. */
		limit = (unsigned long)g_piece_min + r % (unsigned int)(g_piece_max - g_piece_min + 1);
		/* An empty piece would make a receive return 0, which looks like the end of the stream. */
		if (!limit)
			limit = 1;
	}
	pthread_mutex_unlock(&g_mu);
	/* Segments are taken until the limit is used up: lengths 100 and 50 with a limit of 120 give
	   100 and 20. The array of the caller, kh_sock_io, has eight entries. */
	for (i = 0; i < n && i < 8 && limit; i++) {
		unsigned long take = in[i].len < limit ? in[i].len : limit;

		out[m].iov_base = in[i].base;
		out[m].iov_len = take;
		limit -= take;
		m++;
	}
	return m;
}

/* The flags of the socket sends since the last clear, the first
 * KH_SENT_FLAGS_MAX of them kept. */
#define KH_SENT_FLAGS_MAX 64
static int g_sent_flags[KH_SENT_FLAGS_MAX];
static int g_sent_flags_n;

int khost_sent_flags(int *out, int cap)
{
	int n = __atomic_load_n(&g_sent_flags_n, __ATOMIC_SEQ_CST);
	int i;

	for (i = 0; i < n && i < cap && i < KH_SENT_FLAGS_MAX; i++)
		out[i] = __atomic_load_n(&g_sent_flags[i], __ATOMIC_SEQ_CST);
	/* The number of sends since the last clear, which can be above both cap and the 64 entries
	   kept. */
	return n;
}

void khost_sent_flags_clear(void)
{
	__atomic_store_n(&g_sent_flags_n, 0, __ATOMIC_SEQ_CST);
}

static int kh_sock_io(int fd, const struct khost_iov *iov, int n, int flags, int *injected, int send)
{
	struct iovec v[8];
	struct msghdr msg;
	int err;
	ssize_t r;

	if (send) {
		/* Each send claims a number of its own, so parallel senders do not share a slot. Sends
		   that then fail by injection are recorded as well. */
		int at = __atomic_fetch_add(&g_sent_flags_n, 1, __ATOMIC_SEQ_CST);

		if (at < KH_SENT_FLAGS_MAX)
			__atomic_store_n(&g_sent_flags[at], flags, __ATOMIC_SEQ_CST);
	}
	/* Fetched and cleared in one step, so an injected error hits exactly one call. Nothing is
	   transferred then. */
	err = __atomic_exchange_n(injected, 0, __ATOMIC_SEQ_CST);
	if (err)
		return err;
	memset(&msg, 0, sizeof(msg));
	msg.msg_iov = v;
	msg.msg_iovlen = (size_t)kh_pieces(iov, n, v);
	r = send ? sendmsg(fd, &msg, flags) : recvmsg(fd, &msg, flags);
	return r < 0 ? -errno : (int)r;
}

int khost_sock_sendv(int fd, const struct khost_iov *iov, int n, int flags)
{
	return kh_sock_io(fd, iov, n, flags, &g_send_error, 1);
}

int khost_sock_recvv(int fd, const struct khost_iov *iov, int n, int flags)
{
	return kh_sock_io(fd, iov, n, flags, &g_recv_error, 0);
}

int khost_sock_shutdown(int fd, int how)
{
	return shutdown(fd, how) < 0 ? -errno : 0;
}

void khost_sock_close(int fd)
{
	close(fd);
	/* Balances the count of khost_sock_create; what is left over shows up in khost_leftovers. */
	pthread_mutex_lock(&g_mu);
	g_open_socks--;
	pthread_mutex_unlock(&g_mu);
}

/* ------------------------------------------------------------------ */
/* module load and unload                                              */

struct kh_param {
	const char *name;
	/* 0 is a string buffer of len bytes, 1 an int, another value an unsigned int. */
	int type;
	void *var;
	unsigned long len;
};

static int (*g_init)(void);
static void (*g_exit)(void);
static struct kh_param g_params[16];
static int g_nparams;
static int g_loaded;

void khost_register_module(int (*init)(void), void (*exit)(void))
{
	/* NULL leaves the earlier function in place, so init and exit can be registered by separate
	   calls. */
	if (init)
		g_init = init;
	if (exit)
		g_exit = exit;
}

void khost_register_param(const char *name, int type, void *var, unsigned long len)
{
	if (g_nparams < (int)(sizeof(g_params) / sizeof(g_params[0])))
		g_params[g_nparams++] = (struct kh_param){ name, type, var, len };
}

static int kh_set_param(char *token)
{
	char *eq = strchr(token, '=');
	/* A parameter without '=' has an empty value: fine for a string, -EINVAL for a number. */
	const char *value = eq ? eq + 1 : "";
	int i;

	if (eq)
		*eq = '\0';
	for (i = 0; i < g_nparams; i++) {
		struct kh_param *p = &g_params[i];
		char *end;
		long v;

		if (strcmp(p->name, token) != 0)
			continue;
		if (p->type == 0) {
			/* len includes the terminator: a buffer of 8 takes at most 7 characters, and a longer
			   value is refused, not cut. */
			if (strlen(value) >= p->len)
				return -ENOSPC;
			memcpy(p->var, value, strlen(value) + 1);
			return 0;
		}
		errno = 0;
		/* Base 0 takes decimal, 0x and leading-0 octal forms: 0x10 sets 16. Text behind the number
		   is an error. */
		v = strtol(value, &end, 0);
		if (errno || *end || end == value)
			return -EINVAL;
		if (p->type == 1)
			*(int *)p->var = (int)v;
		else
			*(unsigned int *)p->var = (unsigned int)v;
		return 0;
	}
	fprintf(stderr, "kernel host: unknown parameter '%s'\n", token);
	return -ENOENT;
}

int khost_module_load(const char *params)
{
	int rc = 0;

	if (!g_init)
		return -ENOENT;
	if (g_loaded)
		return -EEXIST;
	if (params) {
		char *copy = strdup(params), *save = NULL, *tok;
		/* The length of the whole string: strtok_r and kh_set_param write terminators into the
		   copy, so measuring the copy afterwards would cover the first piece alone. */
		size_t len = strlen(params);

		if (!copy)
			return -ENOMEM;
		/* Blanks separate parameters, so a value cannot contain one. The first bad parameter ends
		   the load, and those before it stay set. */
		for (tok = strtok_r(copy, " \t", &save); tok && !rc; tok = strtok_r(NULL, " \t", &save))
			rc = kh_set_param(tok);
		/* Parameters can carry the key: nothing of them stays behind. */
		explicit_bzero(copy, len);
		free(copy);
		if (rc)
			return rc;
	}
	rc = g_init();
	/* After a failed init the module counts as not loaded, so another load may be tried and unload
	   does not call its exit. */
	g_loaded = rc == 0;
	return rc;
}

int khost_leftovers(char *report, size_t report_len)
{
	size_t used = 0;
	int left = 0, shown = 0;
	struct kh_alloc *a;
	struct kh_task *t;

#define KH_REPORT(...)                                                                   \
	do {                                                                             \
		if (report && used + 1 < report_len) {                                   \
			int _n = snprintf(report + used, report_len - used, __VA_ARGS__); \
			if (_n > 0)                                                      \
				used += (size_t)_n;                                      \
		}                                                                        \
	} while (0)
	if (report && report_len)
		report[0] = '\0';
	khost_spin_lock(&g_alloc_lock);
	for (a = g_allocs; a; a = a->next) {
		left++;
		/* The first eight blocks are named in the report; all of them count in the result. */
		if (shown++ < 8)
			KH_REPORT("%s of %lu bytes still allocated\n",
				  a->kind == 1 ? "vmalloc" : a->kind == 0 ? "kmalloc" : "slab cache object", a->size);
	}
	khost_spin_unlock(&g_alloc_lock);
	pthread_mutex_lock(&g_mu);
	for (t = g_live; t; t = t->next) {
		/* Kernel threads not yet stopped and commands not yet joined are both on this list. */
		left++;
		KH_REPORT("thread %s still running\n", t->name);
	}
	if (g_open_socks) {
		left += g_open_socks;
		KH_REPORT("%d kernel sockets still open\n", g_open_socks);
	}
	{
		static const char *const kinds[KH_OBJECT_KINDS] = { "block devices still open",
								    "dm_io clients still alive",
								    "module bios still in flight" };
		int k;

		for (k = 0; k < KH_OBJECT_KINDS; k++) {
			if (g_objects[k]) {
				left += g_objects[k];
				KH_REPORT("%d %s\n", g_objects[k], kinds[k]);
			}
		}
	}
	if (g_nl_open) {
		left += g_nl_open;
		KH_REPORT("%d netlink listeners still open\n", g_nl_open);
	}
	pthread_mutex_unlock(&g_mu);
#undef KH_REPORT
	return left;
}

int khost_module_unload(char *report, size_t report_len)
{
	if (g_loaded && g_exit)
		g_exit();
	g_loaded = 0;
	/* Runs after exit and gives commands up to 5 s to end, because each holds a reference that
	   keeps the listener open. Those that take longer are reported as leftovers. */
	kh_reap_commands(1, 5000);
	return khost_leftovers(report, report_len);
}
