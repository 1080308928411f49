/*
 * Gives the module the kernel's atomic counters, exchanges and barriers on top of the khost
 * builtins. The counter operations are all sequentially consistent, so even the void ones order
 * memory here, which the kernel itself does not promise for them. The acquire and release pair at
 * the end is weaker and is defined only without KHOST_RHEL6.
 */
#ifndef _KHOST_LINUX_ATOMIC_H
#define _KHOST_LINUX_ATOMIC_H
#include <khost/builtins.h>
#include <linux/types.h>
#define ATOMIC_INIT(i) { (i) }
static inline int atomic_read(const atomic_t *v) { return khost_load(&v->counter, __ATOMIC_SEQ_CST); }
static inline void atomic_set(atomic_t *v, int i) { khost_store(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_add(int i, atomic_t *v) { khost_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_sub(int i, atomic_t *v) { khost_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_inc(atomic_t *v) { atomic_add(1, v); }
static inline void atomic_dec(atomic_t *v) { atomic_sub(1, v); }
static inline int atomic_inc_return(atomic_t *v) { return khost_add_fetch(&v->counter, 1, __ATOMIC_SEQ_CST); }
static inline int atomic_dec_return(atomic_t *v) { return khost_sub_fetch(&v->counter, 1, __ATOMIC_SEQ_CST); }
static inline int atomic_dec_and_test(atomic_t *v) { return atomic_dec_return(v) == 0; }
static inline int atomic_cmpxchg(atomic_t *v, int old, int n)
{
	/* A failed exchange writes the value it found into old and a successful one leaves old alone,
	   so old is the earlier counter either way. With old 3 and n 5, a counter of 3 becomes 5 and
	   gives 3; a counter of 4 stays and gives 4. */
	khost_cas(&v->counter, &old, n, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return old;
}
static inline long long atomic64_read(const atomic64_t *v) { return khost_load(&v->counter, __ATOMIC_SEQ_CST); }
static inline void atomic64_set(atomic64_t *v, long long i) { khost_store(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic64_add(long long i, atomic64_t *v) { khost_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic64_inc(atomic64_t *v) { atomic64_add(1, v); }
static inline long long atomic64_inc_return(atomic64_t *v) { return khost_add_fetch(&v->counter, 1, __ATOMIC_SEQ_CST); }
/* The expected value is copied into _o first, so a failed exchange never changes the caller's own
   variable. */
#define cmpxchg(ptr, o, n) ({ __typeof__(*(ptr)) _o = (o); khost_cas((ptr), &_o, (n), __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); _o; })
#define xchg(ptr, v) khost_exchange((ptr), (v), __ATOMIC_SEQ_CST)
#define smp_mb() khost_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() smp_mb()
#define smp_wmb() smp_mb()
#if !defined(KHOST_RHEL6)
/* 3.10 has these (2.6.32 has not). */
#define smp_load_acquire(p) khost_load((p), __ATOMIC_ACQUIRE)
#define smp_store_release(p, v) khost_store((p), (v), __ATOMIC_RELEASE)
#endif
#endif
