#ifndef _KHOST_LINUX_MUTEX_H
#define _KHOST_LINUX_MUTEX_H
#include <khost/builtins.h>
#include <linux/types.h>
#include <linux/kernel.h>
#include <khost/boundary.h>

/* A mutex that a request function has taken is one that writes to a disk
 * may wait for: whoever holds it must not allocate memory in a way that may
 * start I/O (reclaim could write to that disk and wait for the holder). The
 * holder's count of such mutexes lets the allocator check it, as the
 * kernel's lock validator does for reclaim. */
struct mutex {
	unsigned long raw[KHOST_LOCK_WORDS];
	void *owner;
	int io_lock;	/* taken inside a request function at least once */
	int io_counted; /* the owner counted it in its khost_io_locks */
};
#define __MUTEX_INITIALIZER(x) { { 0 }, 0, 0, 0 }
#define DEFINE_MUTEX(x) struct mutex x = __MUTEX_INITIALIZER(x)

static inline void mutex_init(struct mutex *m)
{
	int i;
	for (i = 0; i < KHOST_LOCK_WORDS; i++)
		m->raw[i] = 0;
	m->owner = 0;
	m->io_lock = 0;
	m->io_counted = 0;
}
void khost_mutex_taken(struct mutex *m);
void khost_mutex_releasing(struct mutex *m);
static inline void mutex_lock(struct mutex *m)
{
	might_sleep();
	if (khost_load(&m->owner, __ATOMIC_RELAXED) == khost_current_task())
		khost_bug(__FILE__, __LINE__, "mutex_lock: recursive locking");
	khost_lock(m->raw);
	khost_store(&m->owner, khost_current_task(), __ATOMIC_RELAXED);
	khost_mutex_taken(m);
}
static inline int mutex_trylock(struct mutex *m)
{
	if (!khost_trylock(m->raw))
		return 0;
	khost_store(&m->owner, khost_current_task(), __ATOMIC_RELAXED);
	khost_mutex_taken(m);
	return 1;
}
static inline void mutex_unlock(struct mutex *m)
{
	if (khost_load(&m->owner, __ATOMIC_RELAXED) != khost_current_task())
		khost_bug(__FILE__, __LINE__, "mutex_unlock: not the owner");
	khost_mutex_releasing(m);
	khost_store(&m->owner, (void *)0, __ATOMIC_RELAXED);
	khost_unlock(m->raw);
}
static inline int mutex_is_locked(struct mutex *m) { return khost_load(&m->owner, __ATOMIC_RELAXED) != 0; }
#endif
