#ifndef _KHOST_LINUX_SPINLOCK_H
#define _KHOST_LINUX_SPINLOCK_H
#include <linux/types.h>
#include <khost/boundary.h>

/* A spin lock is a host mutex plus the mark that the holder is in atomic
 * context, so that any sleeping call made under it aborts with a trace. */
typedef struct {
	unsigned long raw[KHOST_LOCK_WORDS];
} spinlock_t;

#define __SPIN_LOCK_UNLOCKED(x) { { 0 } }
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)

static inline void spin_lock_init(spinlock_t *l)
{
	int i;
	for (i = 0; i < KHOST_LOCK_WORDS; i++)
		l->raw[i] = 0;
}
static inline void spin_lock(spinlock_t *l)
{
	khost_lock(l->raw);
	khost_atomic_enter();
}
static inline void spin_unlock(spinlock_t *l)
{
	khost_atomic_leave();
	khost_unlock(l->raw);
}
#define spin_lock_irqsave(l, flags) do { (flags) = 0; spin_lock(l); } while (0)
#define spin_unlock_irqrestore(l, flags) do { (void)(flags); spin_unlock(l); } while (0)
#define spin_lock_irq(l) spin_lock(l)
#define spin_unlock_irq(l) spin_unlock(l)
#define spin_lock_bh(l) spin_lock(l)
#define spin_unlock_bh(l) spin_unlock(l)
#endif
