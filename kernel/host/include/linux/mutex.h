#ifndef _KHOST_LINUX_MUTEX_H
#define _KHOST_LINUX_MUTEX_H
#include <linux/types.h>
#include <linux/kernel.h>
#include <khost/boundary.h>

struct mutex {
	unsigned long raw[KHOST_LOCK_WORDS];
	void *owner;
};
#define __MUTEX_INITIALIZER(x) { { 0 }, 0 }
#define DEFINE_MUTEX(x) struct mutex x = __MUTEX_INITIALIZER(x)

static inline void mutex_init(struct mutex *m)
{
	int i;
	for (i = 0; i < KHOST_LOCK_WORDS; i++)
		m->raw[i] = 0;
	m->owner = 0;
}
static inline void mutex_lock(struct mutex *m)
{
	might_sleep();
	if (__atomic_load_n(&m->owner, __ATOMIC_RELAXED) == khost_current_task())
		khost_bug(__FILE__, __LINE__, "mutex_lock: recursive locking");
	khost_lock(m->raw);
	__atomic_store_n(&m->owner, khost_current_task(), __ATOMIC_RELAXED);
}
static inline int mutex_trylock(struct mutex *m)
{
	if (!khost_trylock(m->raw))
		return 0;
	__atomic_store_n(&m->owner, khost_current_task(), __ATOMIC_RELAXED);
	return 1;
}
static inline void mutex_unlock(struct mutex *m)
{
	if (__atomic_load_n(&m->owner, __ATOMIC_RELAXED) != khost_current_task())
		khost_bug(__FILE__, __LINE__, "mutex_unlock: not the owner");
	__atomic_store_n(&m->owner, (void *)0, __ATOMIC_RELAXED);
	khost_unlock(m->raw);
}
static inline int mutex_is_locked(struct mutex *m) { return __atomic_load_n(&m->owner, __ATOMIC_RELAXED) != 0; }
#endif
