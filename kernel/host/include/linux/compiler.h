#ifndef _KHOST_LINUX_COMPILER_H
#define _KHOST_LINUX_COMPILER_H
#include <khost/builtins.h>

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define barrier() __asm__ __volatile__("" : : : "memory")
#define __always_inline inline __attribute__((always_inline))
#define noinline __attribute__((noinline))
#define __maybe_unused __attribute__((unused))
#define __printf(a, b) __attribute__((format(printf, a, b)))
/* Lockless reads and writes of shared words, as atomics so that a race
 * checker sees them as intended. x86, the only architecture the module is
 * built for, orders every load as an acquire and every store as a release;
 * so do these. Where a kernel lacks smp_load_acquire (2.6.32) the module
 * orders with READ_ONCE/WRITE_ONCE and a barrier, which the thread checker
 * cannot follow (it ignores fences) but follows these. */
#define READ_ONCE(x) khost_load(&(x), __ATOMIC_ACQUIRE)
#define WRITE_ONCE(x, v) khost_store(&(x), (v), __ATOMIC_RELEASE)
#define ACCESS_ONCE(x) (*(volatile __typeof__(x) *)&(x))

#endif
