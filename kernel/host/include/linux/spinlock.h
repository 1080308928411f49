#ifndef _KHOST_LINUX_SPINLOCK_H
#define _KHOST_LINUX_SPINLOCK_H
#include <khost/builtins.h>
#include <linux/types.h>
#include <khost/boundary.h>

/* A spin lock is the host's spin lock plus the mark that the holder is in
 * atomic context, so that any sleeping call made under it aborts with a
 * trace. */
typedef struct {
	int locked;
} spinlock_t;

#define __SPIN_LOCK_UNLOCKED(x) { 0 }
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)

static inline void spin_lock_init(spinlock_t *l)
{
	khost_store(&l->locked, 0, __ATOMIC_RELAXED);
}
static inline void spin_lock(spinlock_t *l)
{
	khost_spin_lock(&l->locked);
	khost_atomic_enter();
}
static inline void spin_unlock(spinlock_t *l)
{
	khost_atomic_leave();
	khost_spin_unlock(&l->locked);
}
/* The flags are stored once the lock is held, as the kernel's assignment
 * from the locking call does: several lockers may share one flags word. */
#define spin_lock_irqsave(l, flags) do { spin_lock(l); (flags) = 0; } while (0)
#define spin_unlock_irqrestore(l, flags) do { (void)(flags); spin_unlock(l); } while (0)
#define spin_lock_irq(l) spin_lock(l)
#define spin_unlock_irq(l) spin_unlock(l)
#define spin_lock_bh(l) spin_lock(l)
#define spin_unlock_bh(l) spin_unlock(l)
#endif
