#ifndef _KHOST_ASM_ATOMIC_H
#define _KHOST_ASM_ATOMIC_H
#include <linux/atomic.h>
#endif
