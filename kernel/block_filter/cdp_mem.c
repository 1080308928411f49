/*
 * quellmod: the memory the write path takes. A write hook runs inside the
 * disk's request function, where an allocation that waits for I/O may wait
 * for the very write it is recording, and where contiguous memory of high
 * order is what a long-running kernel often cannot find. So the hook's
 * objects come from caches of their own size, with reserves that see the
 * hook through when the allocator refuses, and nothing there is mapped with
 * vmalloc (whose page tables take GFP_KERNEL whatever the caller asks).
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/errno.h>
#include <linux/slab.h>
#include <linux/mempool.h>
#include <linux/vmalloc.h>
#include <linux/mm.h>
#include <linux/mmzone.h>

#include "quellmod.h"

/* Records held back for writes the allocator refuses. They come back as
 * the readers read their changes; until then a write beyond the reserve is
 * recorded only if the allocator has memory again. */
#define CDP_RECORD_RESERVE 256
/* Completion parameters come back as the disk completes writes. */
#define CDP_PARAM_RESERVE 256
/* The one size of write the data path copies most: a 4 KiB block. */
#define CDP_DATA_BLOCK_LEN 4096
/* Largest data record the write path copies into: more contiguous memory
 * than the costly order is what the page allocator may fail or stall on. */
#define CDP_DATA_COPY_MAX (PAGE_SIZE << PAGE_ALLOC_COSTLY_ORDER)

static struct kmem_cache *cdp_record_cache;
static struct kmem_cache *cdp_param_cache;
static struct kmem_cache *cdp_block_record_cache;
static mempool_t *cdp_record_pool;
static mempool_t *cdp_param_pool;

void cdp_mem_exit(void)
{
	/* A pool gives its reserve back to its cache, so it goes first. */
	if (cdp_record_pool)
		mempool_destroy(cdp_record_pool);
	if (cdp_param_pool)
		mempool_destroy(cdp_param_pool);
	if (cdp_record_cache)
		kmem_cache_destroy(cdp_record_cache);
	if (cdp_param_cache)
		kmem_cache_destroy(cdp_param_cache);
	if (cdp_block_record_cache)
		kmem_cache_destroy(cdp_block_record_cache);
	cdp_record_pool = NULL;
	cdp_param_pool = NULL;
	cdp_record_cache = NULL;
	cdp_param_cache = NULL;
	cdp_block_record_cache = NULL;
}

int cdp_mem_init(void)
{
	cdp_record_cache = kmem_cache_create("cdp_inc_record", sizeof(struct _inc_record), 0, 0, NULL);
	cdp_param_cache = kmem_cache_create("cdp_bio_end_param", sizeof(struct cdp_bio_end_param), 0, 0, NULL);
	cdp_block_record_cache = kmem_cache_create("cdp_data_record_4k",
						   sizeof(struct cdp_data_record) + CDP_DATA_BLOCK_LEN, 0, 0, NULL);
	if (cdp_record_cache && cdp_param_cache && cdp_block_record_cache) {
		cdp_record_pool = mempool_create_slab_pool(CDP_RECORD_RESERVE, cdp_record_cache);
		cdp_param_pool = mempool_create_slab_pool(CDP_PARAM_RESERVE, cdp_param_cache);
	}
	if (!cdp_record_pool || !cdp_param_pool) {
		CDP_ERROR("cannot make the write path's memory pools\n");
		cdp_mem_exit();
		return -ENOMEM;
	}
	return 0;
}

struct _inc_record *cdp_inc_record_alloc(void)
{
	struct _inc_record *rec;

	/* Never wait for the reserve: it refills only as fast as the readers
	 * go, which is not at all while the link is down. The allocator may
	 * still reclaim, without I/O, once the reserve is empty. */
	rec = mempool_alloc(cdp_record_pool, GFP_NOWAIT);
	if (!rec)
		rec = kmem_cache_alloc(cdp_record_cache, GFP_NOIO | __GFP_NOWARN);
	if (rec)
		memset(rec, 0, sizeof(*rec));
	return rec;
}

void cdp_inc_record_free(struct _inc_record *rec)
{
	if (rec)
		mempool_free(rec, cdp_record_pool);
}

struct cdp_bio_end_param *cdp_bio_param_alloc(void)
{
	struct cdp_bio_end_param *param;

	/* Waiting is safe here: every parameter handed out belongs to a
	 * write already passed to the disk, and comes back at its
	 * completion. */
	param = mempool_alloc(cdp_param_pool, GFP_NOIO);
	if (param)
		memset(param, 0, sizeof(*param));
	return param;
}

void cdp_bio_param_free(struct cdp_bio_end_param *param)
{
	if (param)
		mempool_free(param, cdp_param_pool);
}

struct cdp_data_record *cdp_data_record_alloc(u32 data_len)
{
	size_t size = sizeof(struct cdp_data_record) + data_len;
	struct cdp_data_record *rec;

	if (data_len == CDP_DATA_BLOCK_LEN)
		rec = kmem_cache_alloc(cdp_block_record_cache, GFP_NOIO | __GFP_NOWARN);
	else if (size <= CDP_DATA_COPY_MAX)
		rec = kmalloc(size, GFP_NOIO | __GFP_NOWARN);
	else
		return NULL;
	if (rec) {
		memset(rec, 0, sizeof(*rec));
		rec->data_len = (s32)data_len;
	}
	return rec;
}

bool cdp_data_record_copyable(u64 data_len)
{
	return sizeof(struct cdp_data_record) + data_len <= CDP_DATA_COPY_MAX;
}

void free_send_record(struct cdp_data_record *rec)
{
	if (!rec)
		return;
	/* The readers' records (up to 256 KiB of data) are vmalloc'd, in
	 * their own thread; the write path's come from the slab. */
	if (is_vmalloc_addr(rec)) {
		vfree(rec);
		return;
	}
	/* A copy of a write still on its way to the disk. */
	cdp_copy_forget(rec);
	if (rec->data_len == CDP_DATA_BLOCK_LEN)
		kmem_cache_free(cdp_block_record_cache, rec);
	else
		kfree(rec);
}
