#ifndef _KHOST_LINUX_GFP_H
#define _KHOST_LINUX_GFP_H
#include <linux/types.h>
#define __GFP_WAIT 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_NOWARN 0x200u
#define __GFP_NORETRY 0x1000u
#define __GFP_NOMEMALLOC 0x10000u
#define __GFP_ZERO 0x8000u
#define __GFP_HIGHMEM 0x02u
#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_NOWAIT (GFP_ATOMIC & ~__GFP_HIGH)
#define GFP_NOIO (__GFP_WAIT)
#define GFP_NOFS (__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)
/* The host aborts on flags that may start I/O where that could deadlock
 * (the calling task's no-I/O scope, where the kernel has one, counted). */
void khost_check_noio(gfp_t flags, const char *what);
#endif
