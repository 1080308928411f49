/*
 * User half of the host's block layer: the bytes behind the simulated disks
 * (memory, a file or a real block device) and the completion thread that
 * finishes bios "later", as a disk's interrupt would.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "khost/boundary.h"

struct kh_store {
	int fd;			/* -1: memory */
	unsigned char *mem;
	unsigned long long size;
	/* Held for writing only while the store grows (memory moves). */
	pthread_rwlock_t grow_lock;
};

void *khost_store_open_memory(unsigned long long bytes)
{
	struct kh_store *s = calloc(1, sizeof(*s));

	if (!s)
		return NULL;
	s->fd = -1;
	/* An empty store still gets one byte, so that NULL can mean failure and nothing else. */
	s->mem = calloc(1, bytes ? bytes : 1);
	if (!s->mem) {
		free(s);
		return NULL;
	}
	s->size = bytes;
	pthread_rwlock_init(&s->grow_lock, NULL);
	return s;
}

void *khost_store_open_path(const char *path)
{
	struct kh_store *s;
	struct stat st;
	int fd = open(path, O_RDWR | O_CLOEXEC);

	if (fd < 0)
		return NULL;
	s = calloc(1, sizeof(*s));
	if (!s || fstat(fd, &st) != 0) {
		free(s);
		close(fd);
		return NULL;
	}
	s->fd = fd;
	/* st_size is 0 for a block device, so its length comes from the ioctl. If that fails the size
	   is 0, and kh_store_io_locked refuses any transfer that has a length. */
	if (S_ISBLK(st.st_mode)) {
		uint64_t n = 0;

		if (ioctl(fd, BLKGETSIZE64, &n) != 0)
			n = 0;
		s->size = n;
	} else {
		s->size = (unsigned long long)st.st_size;
	}
	pthread_rwlock_init(&s->grow_lock, NULL);
	return s;
}

unsigned long long khost_store_size(void *store)
{
	struct kh_store *s = store;
	unsigned long long n;

	pthread_rwlock_rdlock(&s->grow_lock);
	n = s->size;
	pthread_rwlock_unlock(&s->grow_lock);
	return n;
}

int khost_store_grow(void *store, unsigned long long bytes)
{
	struct kh_store *s = store;
	int ret = 0;

	pthread_rwlock_wrlock(&s->grow_lock);
	if (bytes < s->size) {
		ret = -EINVAL;
	} else if (s->fd < 0) {
		/* The result goes into a local first: when realloc fails, the old block is still valid and
		   stays in s->mem. */
		unsigned char *m = realloc(s->mem, bytes ? bytes : 1);

		if (!m) {
			ret = -ENOMEM;
		} else {
			/* Just the added tail is cleared: growing from 4096 to 8192 zeroes bytes 4096 to 8191. */
			memset(m + s->size, 0, bytes - s->size);
			s->mem = m;
			s->size = bytes;
		}
	} else {
		struct stat st;

		/* A file is lengthened; a block device must already have
		 * grown (a loop device after its file grew and losetup -c). */
		if (fstat(s->fd, &st) != 0) {
			ret = -errno;
		} else if (S_ISBLK(st.st_mode)) {
			uint64_t n = 0;

			if (ioctl(s->fd, BLKGETSIZE64, &n) != 0 || n < bytes)
				ret = -ENOSPC;
			else
				s->size = bytes;
		} else if (ftruncate(s->fd, (off_t)bytes) != 0) {
			ret = -errno;
		} else {
			s->size = bytes;
		}
	}
	pthread_rwlock_unlock(&s->grow_lock);
	return ret;
}

static int kh_store_io_locked(struct kh_store *s, int write, unsigned long long off, void *buf, unsigned long len)
{
	unsigned char *p = buf;

	/* off is checked first so that size - off cannot wrap. With size 4096 and off 4000, 96 bytes
	   are left and a len of 200 gives -EIO. */
	if (off > s->size || len > s->size - off)
		return -EIO;
	if (s->fd < 0) {
		if (write)
			memcpy(s->mem + off, buf, len);
		else
			memcpy(buf, s->mem + off, len);
		return 0;
	}
	while (len) {
		ssize_t n = write ? pwrite(s->fd, p, len, (off_t)off) : pread(s->fd, p, len, (off_t)off);

		if (n < 0 && errno == EINTR)
			continue;
		/* A read of 0 bytes means the file ends before the store does; going round again would
		   loop for good. Short transfers go on from where they stopped. */
		if (n <= 0)
			return -EIO;
		p += n;
		off += (unsigned long long)n;
		len -= (unsigned long)n;
	}
	return 0;
}

int khost_store_io(void *store, int write, unsigned long long off, void *buf, unsigned long len)
{
	struct kh_store *s = store;
	int ret;

	/* Writers of data take the read side too: transfers run in parallel, and the lock just keeps
	   mem and size from moving under them. */
	pthread_rwlock_rdlock(&s->grow_lock);
	ret = kh_store_io_locked(s, write, off, buf, len);
	pthread_rwlock_unlock(&s->grow_lock);
	return ret;
}

int khost_store_zero(void *store, unsigned long long off, unsigned long long len)
{
	struct kh_store *s = store;
	static const unsigned char zeros[65536];

	/* The size is read without holding the lock over the whole call, which is enough because a
	   store can grow but not shrink. */
	if (off > khost_store_size(s) || len > khost_store_size(s) - off)
		return -EIO;
	if (s->fd < 0) {
		pthread_rwlock_rdlock(&s->grow_lock);
		memset(s->mem + off, 0, len);
		pthread_rwlock_unlock(&s->grow_lock);
		return 0;
	}
	while (len) {
		/* Goes in pieces of the zero buffer: 150000 bytes become 65536, 65536 and 18928. */
		unsigned long n = len < sizeof(zeros) ? (unsigned long)len : sizeof(zeros);
		int r = khost_store_io(s, 1, off, (void *)zeros, n);

		if (r)
			return r;
		off += n;
		len -= n;
	}
	return 0;
}

int khost_store_flush(void *store)
{
	struct kh_store *s = store;

	if (s->fd >= 0 && fdatasync(s->fd) != 0)
		return -EIO;
	return 0;
}

void khost_store_close(void *store)
{
	struct kh_store *s = store;

	/* NULL is accepted. No transfer may be running, since lock and memory are freed here. */
	if (!s)
		return;
	if (s->fd >= 0)
		close(s->fd);
	pthread_rwlock_destroy(&s->grow_lock);
	free(s->mem);
	free(s);
}

/* ---- the completion thread ---- */

struct kh_deferred {
	void (*fn)(void *);
	void *arg;
	int64_t due_ns;
	struct kh_deferred *next;
};

static pthread_mutex_t g_defer_mu = PTHREAD_MUTEX_INITIALIZER;
/* Has no static initializer: it must use the monotonic clock of due_ns, so khost_defer sets it up
   before starting the thread. */
static pthread_cond_t g_defer_cv;
/* Sorted by due time, earliest first, under g_defer_mu. */
static struct kh_deferred *g_defer_head;
static int g_defer_started;

static int64_t kh_mono_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void *kh_defer_main(void *unused)
{
	(void)unused;
	pthread_mutex_lock(&g_defer_mu);
	for (;;) {
		struct kh_deferred *d = g_defer_head;
		int64_t now = kh_mono_ns();

		if (!d) {
			pthread_cond_wait(&g_defer_cv, &g_defer_mu);
			continue;
		}
		if (d->due_ns > now) {
			/* Waits for the earliest entry at most; a new entry signals, and the head is then
			   looked at afresh in case it is due sooner. */
			struct timespec ts = { (time_t)(d->due_ns / 1000000000LL), (long)(d->due_ns % 1000000000LL) };

			pthread_cond_timedwait(&g_defer_cv, &g_defer_mu, &ts);
			continue;
		}
		g_defer_head = d->next;
		/* The callback runs without the lock, so it may call khost_defer itself. The irq depth
		   makes a sleeping call in it a bug, as in an interrupt. */
		pthread_mutex_unlock(&g_defer_mu);
		khost_irq_enter();
		d->fn(d->arg);
		khost_irq_leave();
		free(d);
		pthread_mutex_lock(&g_defer_mu);
	}
	return NULL;
}

void khost_defer(void (*fn)(void *), void *arg, unsigned int delay_us)
{
	struct kh_deferred *d = calloc(1, sizeof(*d)), **pp;

	/* There is no way to report failure, and a completion that silently went away would leave its
	   waiter hanging. */
	if (!d)
		abort();
	d->fn = fn;
	d->arg = arg;
	d->due_ns = kh_mono_ns() + (int64_t)delay_us * 1000;
	pthread_mutex_lock(&g_defer_mu);
	/* The thread starts with the first deferred call, under the lock, so two callers cannot start
	   two. It is detached and runs until the process ends. */
	if (!g_defer_started) {
		pthread_condattr_t ca;
		pthread_t th;

		pthread_condattr_init(&ca);
		pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
		pthread_cond_init(&g_defer_cv, &ca);
		pthread_condattr_destroy(&ca);
		if (pthread_create(&th, NULL, kh_defer_main, NULL) != 0)
			abort();
		pthread_detach(th);
		g_defer_started = 1;
	}
	/* Going past equal due times keeps calls with the same due time in the order they were made. */
	for (pp = &g_defer_head; *pp && (*pp)->due_ns <= d->due_ns; pp = &(*pp)->next)
		;
	d->next = *pp;
	*pp = d;
	pthread_cond_signal(&g_defer_cv);
	pthread_mutex_unlock(&g_defer_mu);
}

void khost_real_sleep_ms(unsigned int ms)
{
	struct timespec ts = { (time_t)(ms / 1000), (long)(ms % 1000) * 1000000L };

	/* nanosleep writes the time left back into ts, so an interrupted sleep goes on for the rest
	   and not from the start. */
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
		;
}
