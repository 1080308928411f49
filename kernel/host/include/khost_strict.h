/*
 * Forced first into every translation unit of the module (and of the AES
 * routines built into it) on the kernel host. The module is built for real
 * kernels whose compilers are older than the host's: RHEL 7 with gcc 4.8,
 * RHEL 6 with gcc 4.4. What those compilers lack is poisoned here, so a line
 * of the module that the real build would reject fails here too. (The host's
 * own headers reach the builtins through khost/builtins.h, defined before.)
 */
#ifndef _KHOST_STRICT_H
#define _KHOST_STRICT_H
#include <khost/builtins.h>

/* gcc 4.8 and older: C11 generic selection and thread-local storage (4.9),
 * __auto_type (4.9), the overflow-checking builtins (5). */
#pragma GCC poison _Generic _Thread_local __auto_type
#pragma GCC poison __builtin_add_overflow __builtin_sub_overflow __builtin_mul_overflow

#if defined(KHOST_RHEL6)
/* gcc 4.4: no _Static_assert (4.6; the kernel's BUILD_BUG_ON instead), no
 * __atomic builtins (4.7; the kernel's atomic_t, xchg/cmpxchg, READ_ONCE and
 * barriers instead), no C11 alignment or _Noreturn keywords (4.7), and none
 * of the builtins added from 4.5 on. */
#pragma GCC poison _Static_assert _Alignas _Alignof _Noreturn
#pragma GCC poison __atomic_load_n __atomic_load __atomic_store_n __atomic_store
#pragma GCC poison __atomic_exchange_n __atomic_exchange __atomic_compare_exchange_n __atomic_compare_exchange
#pragma GCC poison __atomic_add_fetch __atomic_sub_fetch __atomic_and_fetch __atomic_xor_fetch
#pragma GCC poison __atomic_or_fetch __atomic_nand_fetch __atomic_fetch_add __atomic_fetch_sub
#pragma GCC poison __atomic_fetch_and __atomic_fetch_xor __atomic_fetch_or __atomic_fetch_nand
#pragma GCC poison __atomic_test_and_set __atomic_clear __atomic_thread_fence __atomic_signal_fence
#pragma GCC poison __atomic_always_lock_free __atomic_is_lock_free
#pragma GCC poison __builtin_bswap16 __builtin_unreachable __builtin_assume_aligned __builtin_clrsb
#endif
#endif
