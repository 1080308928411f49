/*
 * Kernel half of the host: slab caches and memory pools, as the kernel has
 * them. A cache hands out objects of one size from the accounted heap
 * (failures injected at the slab allocator's point); a pool keeps its
 * reserve of min_nr elements and serves from it what the allocator
 * refuses, exactly in the kernel's order of attempts.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/mempool.h>
#include <linux/sched.h>
#include <linux/wait.h>
#include <linux/jiffies.h>
#include <khost/boundary.h>

/* Blocks of a cache are of their own kind: kfree or vfree of one is a bug. */
#define KHOST_KIND_SLAB_CACHE 2

struct kmem_cache {
	char name[32];
	size_t size;
	void (*ctor)(void *);
	long in_use;
};

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
				     void (*ctor)(void *))
{
	struct kmem_cache *c;

	(void)align;
	(void)flags;
	khost_might_sleep(__FILE__, __LINE__);
	if (!size)
		return NULL;
	c = kzalloc(sizeof(*c), GFP_KERNEL);
	if (!c)
		return NULL;
	strlcpy(c->name, name, sizeof(c->name));
	c->size = size;
	c->ctor = ctor;
	return c;
}

void kmem_cache_destroy(struct kmem_cache *c)
{
	long left;

	if (!c)
		return;
	khost_might_sleep(__FILE__, __LINE__);
	left = __atomic_load_n(&c->in_use, __ATOMIC_ACQUIRE);
	if (left) {
		/* The kernel keeps such a cache: its objects stay leaked. */
		printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects (%ld)\n", c->name, left);
		return;
	}
	kfree(c);
}

void *kmem_cache_alloc(struct kmem_cache *c, gfp_t flags)
{
	void *p;

	if (flags & __GFP_WAIT)
		khost_might_sleep(__FILE__, __LINE__);
	khost_check_noio(flags, "kmem_cache_alloc inside a request function may recurse into I/O (GFP_NOIO)");
	p = khost_alloc(c->size, KHOST_KIND_SLAB_CACHE, (flags & __GFP_ZERO) != 0);
	if (!p)
		return NULL;
	if (c->ctor && !(flags & __GFP_ZERO))
		c->ctor(p);
	__atomic_add_fetch(&c->in_use, 1, __ATOMIC_RELAXED);
	return p;
}

void kmem_cache_free(struct kmem_cache *c, void *p)
{
	if (!p)
		return;
	khost_free(p, KHOST_KIND_SLAB_CACHE);
	__atomic_sub_fetch(&c->in_use, 1, __ATOMIC_RELAXED);
}

static int khost_pool_reserve(mempool_t *pool)
{
	return __atomic_load_n(&pool->curr_nr, __ATOMIC_ACQUIRE);
}

static void khost_pool_put(mempool_t *pool, void *element)
{
	pool->elements[pool->curr_nr] = element;
	__atomic_store_n(&pool->curr_nr, pool->curr_nr + 1, __ATOMIC_RELEASE);
}

static void *khost_pool_take(mempool_t *pool)
{
	int n = pool->curr_nr - 1;

	__atomic_store_n(&pool->curr_nr, n, __ATOMIC_RELEASE);
	return pool->elements[n];
}

void mempool_destroy(mempool_t *pool)
{
	if (!pool)
		return;
	/* Every element handed out must have come back. */
	if (pool->curr_nr != pool->min_nr && pool->elements)
		khost_bug(__FILE__, __LINE__, "mempool_destroy with elements still handed out");
	while (pool->curr_nr)
		pool->free(khost_pool_take(pool), pool->pool_data);
	kfree(pool->elements);
	kfree(pool);
}

mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data)
{
	mempool_t *pool;

	khost_might_sleep(__FILE__, __LINE__);
	if (min_nr < 0)
		return NULL;
	pool = kzalloc(sizeof(*pool), GFP_KERNEL);
	if (!pool)
		return NULL;
	pool->elements = kmalloc((size_t)(min_nr ? min_nr : 1) * sizeof(void *), GFP_KERNEL);
	if (!pool->elements) {
		kfree(pool);
		return NULL;
	}
	spin_lock_init(&pool->lock);
	pool->min_nr = min_nr;
	pool->pool_data = pool_data;
	init_waitqueue_head(&pool->wait);
	pool->alloc = alloc_fn;
	pool->free = free_fn;
	while (pool->curr_nr < pool->min_nr) {
		void *element = pool->alloc(GFP_KERNEL, pool->pool_data);

		if (!element) {
			/* Not all there: give back what was made. */
			pool->min_nr = pool->curr_nr;
			mempool_destroy(pool);
			return NULL;
		}
		khost_pool_put(pool, element);
	}
	return pool;
}

void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
	unsigned long flags;
	gfp_t gfp_temp;
	void *element;

	if (gfp_mask & __GFP_WAIT)
		khost_might_sleep(__FILE__, __LINE__);
	gfp_mask |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
	/* The first attempt neither waits nor starts I/O. */
	gfp_temp = gfp_mask & ~(__GFP_WAIT | __GFP_IO);
	for (;;) {
		element = pool->alloc(gfp_temp, pool->pool_data);
		if (element)
			return element;
		spin_lock_irqsave(&pool->lock, flags);
		if (pool->curr_nr) {
			element = khost_pool_take(pool);
			spin_unlock_irqrestore(&pool->lock, flags);
			return element;
		}
		spin_unlock_irqrestore(&pool->lock, flags);
		/* Reserve empty: once more with the caller's own flags. */
		if (gfp_temp != gfp_mask) {
			gfp_temp = gfp_mask;
			continue;
		}
		if (!(gfp_mask & __GFP_WAIT))
			return NULL;
		/* Until someone gives one back. */
		wait_event_timeout(pool->wait, khost_pool_reserve(pool) > 0, 5 * HZ);
	}
}

void mempool_free(void *element, mempool_t *pool)
{
	unsigned long flags;

	if (!element)
		return;
	if (khost_pool_reserve(pool) < pool->min_nr) {
		spin_lock_irqsave(&pool->lock, flags);
		if (pool->curr_nr < pool->min_nr) {
			khost_pool_put(pool, element);
			spin_unlock_irqrestore(&pool->lock, flags);
			wake_up(&pool->wait);
			return;
		}
		spin_unlock_irqrestore(&pool->lock, flags);
	}
	pool->free(element, pool->pool_data);
}

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc((struct kmem_cache *)pool_data, gfp_mask);
}

void mempool_free_slab(void *element, void *pool_data)
{
	kmem_cache_free((struct kmem_cache *)pool_data, element);
}

void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data)
{
	return kmalloc((size_t)pool_data, gfp_mask);
}

void mempool_kfree(void *element, void *pool_data)
{
	(void)pool_data;
	kfree(element);
}
