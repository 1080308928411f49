#ifndef _KHOST_LINUX_SLAB_H
#define _KHOST_LINUX_SLAB_H
#include <linux/types.h>
#include <linux/gfp.h>
/* Largest kmalloc the host grants, as a kernel with 4 KiB pages would. */
#define KMALLOC_MAX_SIZE (4UL << 20)
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)
void *__kmalloc(size_t size, gfp_t flags);
static inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
static inline void *kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
static inline void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	if (size && n > (~(size_t)0) / size)
		return (void *)0;
	return kzalloc(n * size, flags);
}
void kfree(const void *p);
#endif
