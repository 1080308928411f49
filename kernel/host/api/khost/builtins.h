/*
 * The kernel host's own use of compiler builtins, under names of its own.
 * The host's kernel headers implement the kernel's primitives with them (so
 * that the thread checker sees atomics as atomics). They are defined before
 * khost_strict.h poisons the builtins an older kernel compiler lacks: a
 * macro defined before the poison may still expand to a poisoned name, so
 * the host's headers keep working while the same builtin written in a line
 * of the module fails to compile.
 */
#ifndef _KHOST_BUILTINS_H
#define _KHOST_BUILTINS_H
#define khost_load(p, order) __atomic_load_n((p), (order))
#define khost_store(p, v, order) __atomic_store_n((p), (v), (order))
#define khost_exchange(p, v, order) __atomic_exchange_n((p), (v), (order))
#define khost_add_fetch(p, v, order) __atomic_add_fetch((p), (v), (order))
#define khost_sub_fetch(p, v, order) __atomic_sub_fetch((p), (v), (order))
#define khost_cas(p, expected, desired, ok, fail) \
	__atomic_compare_exchange_n((p), (expected), (desired), 0, (ok), (fail))
#define khost_fence(order) __atomic_thread_fence(order)
#define khost_bswap16(x) __builtin_bswap16(x)
#define khost_static_assert(c, msg) _Static_assert(c, msg)
#endif
