/*
 * Describes device-mapper I/O: a dm_io_request names the memory, the direction and the client, and
 * separate regions name the device sectors it covers.
 */
#ifndef _KHOST_LINUX_DM_IO_H
#define _KHOST_LINUX_DM_IO_H
#include <linux/types.h>
#include <linux/version.h>

struct block_device;
struct page_list;
struct bio_vec;
struct dm_io_client;

struct dm_io_region {
	struct block_device *bdev;
	sector_t sector;
	sector_t count;
};

enum dm_io_mem_type {
	DM_IO_PAGE_LIST,
	DM_IO_BVEC,
	DM_IO_VMA,
	DM_IO_KMEM,
};

/* type tells which member of ptr is valid, so the two must be set together. */
struct dm_io_memory {
	enum dm_io_mem_type type;
	unsigned int offset;
	union {
		struct page_list *pl;
		struct bio_vec *bvec;
		void *vma;
		void *addr;
	} ptr;
};

typedef void (*io_notify_fn)(unsigned long error, void *context);

/* In the kernel a null fn makes dm_io wait for the I/O instead of calling back. */
struct dm_io_notify {
	io_notify_fn fn;
	void *context;
};

struct dm_io_request {
	int bi_rw;
	struct dm_io_memory mem;
	struct dm_io_notify notify;
	struct dm_io_client *client;
};

/* Both kernels take no argument: upstream since 2.6.39, and RHEL 6.8 has
 * the newer form backported. */
struct dm_io_client *dm_io_client_create(void);
void dm_io_client_destroy(struct dm_io_client *client);
int dm_io(struct dm_io_request *io_req, unsigned int num_regions, struct dm_io_region *region,
	  unsigned long *sync_error_bits);
#endif
