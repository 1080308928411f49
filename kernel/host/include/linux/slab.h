#ifndef _KHOST_LINUX_SLAB_H
#define _KHOST_LINUX_SLAB_H
#include <linux/types.h>
#include <linux/gfp.h>
/* Largest kmalloc a kernel with 4 KiB pages declares. The host grants at
 * most PAGE_ALLOC_COSTLY_ORDER pages (32 KiB), though: more is what a
 * long-running, fragmented kernel fails or stalls on. */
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

#define SLAB_HWCACHE_ALIGN 0x00002000UL
#define SLAB_PANIC 0x00040000UL
/* A cache of objects of one size. */
struct kmem_cache;
struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
				     void (*ctor)(void *));
/* Objects still handed out keep the cache (and are reported as leaked). */
void kmem_cache_destroy(struct kmem_cache *c);
void *kmem_cache_alloc(struct kmem_cache *c, gfp_t flags);
void kmem_cache_free(struct kmem_cache *c, void *p);
static inline void *kmem_cache_zalloc(struct kmem_cache *c, gfp_t flags)
{
	return kmem_cache_alloc(c, flags | __GFP_ZERO);
}
#endif
