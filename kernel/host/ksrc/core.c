/*
 * Kernel half of the host: the kernel's core services (printk, memory, time,
 * wait queues, kthreads, completions, strings) on the kernel's structures,
 * built like the module and resting on the boundary functions.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/mm.h>
#include <linux/mmzone.h>
#include <linux/sched.h>
#include <linux/wait.h>
#include <linux/mutex.h>
#include <linux/kthread.h>
#include <linux/delay.h>
#include <linux/time.h>
#include <linux/jiffies.h>
#include <linux/completion.h>
#include <linux/capability.h>
#include <linux/random.h>
#include <linux/inet.h>
#include <linux/errno.h>
#include <net/net_namespace.h>
#include <khost/boundary.h>

/* Shapes each kernel call's checks, flags and return values here and hands the real work to khost_
   functions. Calls that allocate or may sleep report their context through khost_might_sleep, and
   allocations also pass the no-I/O checks, which read current->bio_list and the count of I/O locks
   that khost_mutex_taken and khost_mutex_releasing keep per task. Timed sleeps come down to
   schedule_timeout and wakes to khost_task_wake. Wait queues tie a sleeping task to its wakers,
   and completions add a counter guarded by the wait queue's own lock. */
struct module __this_module = { "quellmod" };
struct net init_net;

/* ---- strings ---- */

size_t strlcpy(char *dst, const char *src, size_t size)
{
	/* The full source length is returned even when the copy is cut, so a result >= size tells the
	   caller of truncation: "hello" into size 4 stores "hel" and returns 5. With size 0 nothing is
	   written. */
	size_t len = strlen(src);

	if (size) {
		size_t n = len >= size ? size - 1 : len;

		memcpy(dst, src, n);
		dst[n] = '\0';
	}
	return len;
}

void memzero_explicit(void *s, size_t n)
{
	memset(s, 0, n);
	barrier();
	/* Passing the pointer to an asm that claims to read memory keeps the compiler from dropping
	   the memset as a dead store when the buffer is not used again. */
	__asm__ __volatile__("" : : "r"(s) : "memory");
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	unsigned long long v = 0;

	/* Base 0 means decimal here; no "0x" or leading-zero prefix is looked for. */
	if (base == 0)
		base = 10;
	for (;;) {
		unsigned int d;
		char c = *cp;

		if (c >= '0' && c <= '9')
			d = (unsigned int)(c - '0');
		else if (c >= 'a' && c <= 'f')
			d = (unsigned int)(c - 'a' + 10);
		else if (c >= 'A' && c <= 'F')
			d = (unsigned int)(c - 'A' + 10);
		else
			break;
		/* A digit too large for the base ends the number like any other character: "19" in base 8
		   gives 1 and leaves *endp at the '9'. */
		if (d >= base)
			break;
		v = v * base + d;
		cp++;
	}
	if (endp)
		*endp = (char *)cp;
	return v;
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return -(long)simple_strtoull(cp + 1, endp, base);
	return (long)simple_strtoull(cp, endp, base);
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long v = 0;
	const char *p = s;

	if (base == 0)
		base = 10;
	if (*p == '+')
		p++;
	/* Checked after the optional '+', so both "" and "+" are refused. */
	if (!*p)
		return -EINVAL;
	/* A newline ends the number, which lets text written with a trailing line end parse. */
	for (; *p && *p != '\n'; p++) {
		unsigned int d;

		if (*p >= '0' && *p <= '9')
			d = (unsigned int)(*p - '0');
		else if (*p >= 'a' && *p <= 'f')
			d = (unsigned int)(*p - 'a' + 10);
		else
			return -EINVAL;
		if (d >= base)
			return -EINVAL;
		/* Tests before multiplying, so v * base + d cannot wrap. For base 10 and d = 6 the limit
		   is (18446744073709551615 - 6) / 10 = 1844674407370955160, and a larger v returns -ERANGE
		   with *res untouched. */
		if (v > (ULLONG_MAX - d) / base)
			return -ERANGE;
		v = v * base + d;
	}
	*res = v;
	return 0;
}

int kstrtoint(const char *s, unsigned int base, int *res)
{
	unsigned long long v;
	int neg = *s == '-';
	int ret = kstrtoull(s + neg, base, &v);

	if (ret)
		return ret;
	/* The negative side reaches one further: "-2147483648" gives v = 2147483648, which passes with
	   neg = 1, while the same digits without the sign are out of range. */
	if (v > (unsigned long long)INT_MAX + (unsigned long long)neg)
		return -ERANGE;
	*res = neg ? (int)(-(long long)v) : (int)v;
	return 0;
}

/* ---- printk ---- */

int printk(const char *fmt, ...)
{
	char buf[1024];
	const char *text = buf;
	/* The level used when the text carries neither prefix form, "\001" plus a digit or "<digit>".
	   A prefix that is found is cut off before the line is logged. */
	int level = 4;
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	if (buf[0] == '\001' && buf[1] >= '0' && buf[1] <= '7') {
		level = buf[1] - '0';
		text = buf + 2;
	} else if (buf[0] == '<' && buf[1] >= '0' && buf[1] <= '7' && buf[2] == '>') {
		level = buf[1] - '0';
		text = buf + 3;
	}
	khost_log_line(level, text);
	/* This is vsnprintf's count: it includes the level prefix, and for text longer than the buffer
	   it exceeds what was logged. */
	return n;
}

void khost_cond_resched(void)
{
	khost_might_sleep(__FILE__, __LINE__);
}

/* ---- memory ---- */

void khost_mutex_taken(struct mutex *m)
{
	/* A non-null bio_list marks the task as inside a request function. The mark on the mutex is
	   never cleared here, so from then on every holder counts it, also outside request functions. */
	if (current->bio_list)
		__atomic_store_n(&m->io_lock, 1, __ATOMIC_RELAXED);
	/* What this hold added is remembered in the mutex, so that the release subtracts exactly the
	   same amount. */
	m->io_counted = __atomic_load_n(&m->io_lock, __ATOMIC_RELAXED);
	current->khost_io_locks += m->io_counted;
}

void khost_mutex_releasing(struct mutex *m)
{
	current->khost_io_locks -= m->io_counted;
	m->io_counted = 0;
}

/* An allocation that may start I/O, made inside a request function, can
 * re-enter that same function through reclaim; made while holding a mutex
 * that a request function takes, it can wait for itself there. */
void khost_check_noio(gfp_t flags, const char *what)
{
#ifdef PF_MEMALLOC_NOIO
	/* Inside a no-I/O scope the task's allocations lose the I/O flags whatever the caller passed,
	   so they pass the checks below. */
	if (current->flags & PF_MEMALLOC_NOIO)
		flags &= ~(__GFP_IO | __GFP_FS);
#endif
	if (!(flags & __GFP_IO))
		return;
	if (current->bio_list)
		khost_bug(__FILE__, __LINE__, what);
	if (current->khost_io_locks)
		khost_bug(__FILE__, __LINE__, "allocation that may start I/O while holding a lock a request function takes (GFP_NOIO)");
}

static int khost_order_of(size_t size)
{
	int order = 0;

	/* Smallest order whose block holds size: with 4096-byte pages, 40000 bytes exceed 4096 << 3 =
	   32768, so the order is 4. */
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

void *__kmalloc(size_t size, gfp_t flags)
{
	if (flags & __GFP_WAIT)
		khost_might_sleep(__FILE__, __LINE__);
	/* Both context checks come before the size is looked at, so a wrong call is reported even when
	   the request is empty or would be refused. */
	khost_check_noio(flags, "kmalloc inside a request function may recurse into I/O (GFP_NOIO)");
	if (size == 0)
		return ZERO_SIZE_PTR;
	if (size > KMALLOC_MAX_SIZE)
		return NULL;
	/* More contiguous pages than the costly order are what a kernel that
	 * has run a while fails to find: the host never finds them. */
	if (size > (PAGE_SIZE << PAGE_ALLOC_COSTLY_ORDER)) {
		if (!(flags & __GFP_NOWARN))
			printk(KERN_WARNING "kmalloc: page allocation failure: order:%d, size:%lu\n",
			       khost_order_of(size), (unsigned long)size);
		return NULL;
	}
	/* The second argument is the block's kind, 0 for kmalloc and 1 for vmalloc; kfree and vfree
	   pass the matching value. */
	return khost_alloc(size, 0, (flags & __GFP_ZERO) != 0);
}

void kfree(const void *p)
{
	/* ZERO_SIZE_PTR, the result of a zero-size kmalloc, is no real block and must not reach
	   khost_free. */
	if (ZERO_OR_NULL_PTR(p))
		return;
	khost_free((void *)p, 0);
}

/* Whatever flags a vmalloc is given, the page tables that map its pages are
 * allocated with GFP_KERNEL: inside a request function (or under a lock
 * one takes) reclaim may then write to the very disk and wait for itself.
 * Only the task's no-I/O scope, where the kernel has one, covers them. */
static void khost_check_vmalloc(void)
{
#ifdef PF_MEMALLOC_NOIO
	if (current->flags & PF_MEMALLOC_NOIO)
		return;
#endif
	if (current->bio_list)
		khost_bug(__FILE__, __LINE__,
			  "vmalloc inside a request function: its page tables are allocated with GFP_KERNEL and may recurse into I/O");
	if (current->khost_io_locks)
		khost_bug(__FILE__, __LINE__,
			  "vmalloc while holding a lock a request function takes: its page tables are allocated with GFP_KERNEL and may start I/O");
}

void *vmalloc(unsigned long size)
{
	khost_might_sleep(__FILE__, __LINE__);
	khost_check_vmalloc();
	khost_check_noio(GFP_KERNEL, "vmalloc inside a request function may recurse into I/O (GFP_NOIO)");
	if (size == 0)
		return NULL;
	return khost_alloc(size, 1, 0);
}

void *vzalloc(unsigned long size)
{
	khost_might_sleep(__FILE__, __LINE__);
	khost_check_vmalloc();
	khost_check_noio(GFP_KERNEL, "vzalloc inside a request function may recurse into I/O (GFP_NOIO)");
	if (size == 0)
		return NULL;
	return khost_alloc(size, 1, 1);
}

void *__vmalloc(unsigned long size, gfp_t gfp, pgprot_t prot)
{
	(void)prot;
	if (gfp & __GFP_WAIT)
		khost_might_sleep(__FILE__, __LINE__);
	/* Made regardless of gfp: GFP_NOIO in the argument does not cover the page tables. */
	khost_check_vmalloc();
	khost_check_noio(gfp, "__vmalloc inside a request function may recurse into I/O (GFP_NOIO)");
	if (size == 0)
		return NULL;
	return khost_alloc(size, 1, (gfp & __GFP_ZERO) != 0);
}

void vfree(const void *p)
{
	if (!p)
		return;
	khost_might_sleep(__FILE__, __LINE__);
	khost_free((void *)p, 1);
}

/* ---- time ---- */

void do_gettimeofday(struct timeval *tv)
{
	long long s, us;

	khost_wall_time(&s, &us);
	tv->tv_sec = (long)s;
	tv->tv_usec = (long)us;
}

unsigned long get_seconds(void)
{
	long long s, us;

	khost_wall_time(&s, &us);
	return (unsigned long)s;
}

void getnstimeofday(struct timespec *ts)
{
	long long s, us;

	khost_wall_time(&s, &us);
	ts->tv_sec = (long)s;
	/* Nanoseconds come from a microsecond clock, so they are multiples of 1000: 250 us gives
	   250000 ns. */
	ts->tv_nsec = (long)(us * 1000);
}

/* ---- random ---- */

void get_random_bytes(void *buf, int nbytes)
{
	khost_random_bytes(buf, nbytes);
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 8, 0)
u32 prandom_u32(void)
#else
u32 random32(void)
#endif
{
	u32 v;

	khost_random_bytes(&v, sizeof(v));
	return v;
}

/* ---- scheduling ---- */

long schedule_timeout(long timeout)
{
	long state = current->state;
	long left;

	khost_might_sleep(__FILE__, __LINE__);
	/* A task that did not set a sleeping state first does not sleep at all, and gets its whole
	   timeout back. */
	if (state == TASK_RUNNING)
		return timeout;
	left = khost_task_sleep(timeout, state == TASK_INTERRUPTIBLE);
	/* The caller always resumes as running, whether woken or timed out, so it must set the state
	   again before another sleep. */
	current->state = TASK_RUNNING;
	return left;
}

long schedule_timeout_interruptible(long timeout)
{
	khost_task_prepare_sleep();
	current->state = TASK_INTERRUPTIBLE;
	return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
	khost_task_prepare_sleep();
	current->state = TASK_UNINTERRUPTIBLE;
	return schedule_timeout(timeout);
}

void schedule(void)
{
	schedule_timeout((long)MAX_SCHEDULE_TIMEOUT);
}

int wake_up_process(struct task_struct *t)
{
	return khost_task_wake(t);
}

void msleep(unsigned int msecs)
{
	/* One jiffy is added because the current one is already partly over; without it the sleep
	   could end early. */
	long t = (long)msecs_to_jiffies(msecs) + 1;

	khost_might_sleep(__FILE__, __LINE__);
	/* An early wake returns the jiffies left, and the loop sleeps those too. */
	while (t > 0)
		t = schedule_timeout_uninterruptible(t);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	long t = (long)msecs_to_jiffies(msecs) + 1;

	khost_might_sleep(__FILE__, __LINE__);
	/* A pending signal ends the sleep, and the time left is returned in milliseconds, 0 when it
	   ran out. */
	while (t > 0 && !signal_pending(current))
		t = schedule_timeout_interruptible(t);
	return jiffies_to_msecs((unsigned long)(t > 0 ? t : 0));
}

bool capable(int cap)
{
	return (khost_task_caps() >> cap) & 1ULL;
}

/* ---- wait queues ---- */

void init_waitqueue_head(wait_queue_head_t *q)
{
	spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}

void khost_wq_prepare(wait_queue_head_t *q, wait_queue_t *w)
{
	unsigned long flags;

	/* Done before the entry goes on the queue, so no waker can find the task there ahead of this
	   step. */
	khost_task_prepare_sleep();
	spin_lock_irqsave(&q->lock, flags);
	/* A null task means the entry is not queued. A wait loop may therefore prepare the same entry
	   repeatedly: adding it twice would corrupt the list. */
	if (w->task == NULL) {
		w->task = current;
		list_add_tail(&w->task_list, &q->task_list);
	}
	spin_unlock_irqrestore(&q->lock, flags);
}

void khost_wq_finish(wait_queue_head_t *q, wait_queue_t *w)
{
	unsigned long flags;

	spin_lock_irqsave(&q->lock, flags);
	/* Harmless for an entry that was never queued. Once the lock is dropped no waker can reach the
	   entry through the queue, so its storage may go away. */
	if (w->task != NULL) {
		list_del(&w->task_list);
		w->task = NULL;
	}
	spin_unlock_irqrestore(&q->lock, flags);
}

/* The caller holds q->lock. Entries stay linked when woken, since each waiter removes its own in
   khost_wq_finish, so the plain list walk is enough. */
static void khost_wake_locked(wait_queue_head_t *q)
{
	wait_queue_t *w;

	list_for_each_entry(w, &q->task_list, task_list)
		khost_task_wake(w->task);
}

void __wake_up(wait_queue_head_t *q)
{
	unsigned long flags;

	spin_lock_irqsave(&q->lock, flags);
	khost_wake_locked(q);
	spin_unlock_irqrestore(&q->lock, flags);
}

void khost_wake_up_interruptible(wait_queue_head_t *q)
{
	wait_queue_t *w;
	unsigned long flags;

	spin_lock_irqsave(&q->lock, flags);
	list_for_each_entry(w, &q->task_list, task_list)
		if (w->interruptible)
			khost_task_wake(w->task);
	spin_unlock_irqrestore(&q->lock, flags);
}

int waitqueue_active(wait_queue_head_t *q)
{
	unsigned long flags;
	int active;

	spin_lock_irqsave(&q->lock, flags);
	active = !list_empty(&q->task_list);
	spin_unlock_irqrestore(&q->lock, flags);
	return active;
}

/* ---- completions ---- */

void init_completion(struct completion *x)
{
	x->done = 0;
	init_waitqueue_head(&x->wait);
}

/* The waiters are woken under the same hold of the lock that counts the
 * completion: once a waiter can see it done, it may return and free the
 * completion (one on its stack, or in a block it frees), so nothing of it
 * may be touched after the unlock. */
void complete(struct completion *x)
{
	unsigned long flags;

	spin_lock_irqsave(&x->wait.lock, flags);
	x->done++;
	khost_wake_locked(&x->wait);
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete_all(struct completion *x)
{
	unsigned long flags;

	spin_lock_irqsave(&x->wait.lock, flags);
	/* Adds 2147483647 permits rather than setting a flag, since each finished wait takes one away. */
	x->done += UINT_MAX / 2;
	khost_wake_locked(&x->wait);
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

/* Serves as the wait condition and consumes a permit when it succeeds: after two complete() calls
   two waits pass and a third sleeps. Taking the lock also means a waiter sees the count only after
   complete() has finished its wakes. */
static int khost_completion_take(struct completion *x)
{
	unsigned long flags;
	int taken = 0;

	spin_lock_irqsave(&x->wait.lock, flags);
	if (x->done) {
		x->done--;
		taken = 1;
	}
	spin_unlock_irqrestore(&x->wait.lock, flags);
	return taken;
}

void wait_for_completion(struct completion *x)
{
	wait_event(x->wait, khost_completion_take(x));
}

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
	long r = wait_event_timeout(x->wait, khost_completion_take(x), (long)timeout);

	/* Returns the remaining jiffies when completed and 0 on timeout. */
	return r > 0 ? (unsigned long)r : 0;
}

/* ---- kthreads ---- */

struct task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char *namefmt, ...)
{
	struct task_struct *t;
	char name[TASK_COMM_LEN];
	va_list ap;

	khost_might_sleep(__FILE__, __LINE__);
	/* Lets a test force the failure path. Failures are error pointers, so callers check with
	   IS_ERR and not for NULL. */
	if (khost_should_fail(KHOST_FAIL_KTHREAD))
		return ERR_PTR(-ENOMEM);
	va_start(ap, namefmt);
	vsnprintf(name, sizeof(name), namefmt, ap);
	va_end(ap);
	t = khost_thread_create(threadfn, data, name);
	if (!t)
		return ERR_PTR(-ENOMEM);
	strlcpy(t->comm, name, sizeof(t->comm));
	return t;
}

int kthread_stop(struct task_struct *k)
{
	khost_might_sleep(__FILE__, __LINE__);
	return khost_thread_stop(k);
}

int kthread_should_stop(void)
{
	return khost_thread_should_stop();
}

/* ---- IPv4 text ---- */

int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	int part = 0, digits = 0, i;
	unsigned int v = 0;
	u8 out[4];

	if (srclen < 0)
		srclen = (int)strlen(src);
	for (i = 0; i <= srclen; i++) {
		char c = i < srclen ? src[i] : (char)delim;

		if (c >= '0' && c <= '9') {
			v = v * 10 + (unsigned int)(c - '0');
			if (++digits > 3 || v > 255)
				return 0;
			continue;
		}
		/* An empty part, as in "1..2.3" or a leading dot, is refused. */
		if (!digits)
			return 0;
		out[part++] = (u8)v;
		v = 0;
		digits = 0;
		if (c == '.' && part < 4)
			continue;
		/* After the fourth part the loop either stops here or fails, so out is never written past
		   its end. */
		if (part == 4 && (i == srclen || c == (char)delim || (delim == -1 && c == '\0')))
			break;
		return 0;
	}
	if (part != 4)
		return 0;
	/* dst is written only once the whole address has parsed; on failure it keeps its old content. */
	memcpy(dst, out, 4);
	if (end)
		*end = src + i;
	return 1;
}

__be32 in_aton(const char *str)
{
	u8 a[4] = { 0, 0, 0, 0 };
	__be32 v;

	/* The result is not checked: on malformed text a stays zero and the address is 0.0.0.0. The
	   bytes are already in network order, so they are copied without swapping. */
	in4_pton(str, -1, a, -1, NULL);
	memcpy(&v, a, 4);
	return v;
}
