#ifndef _KHOST_LINUX_BLK_TYPES_H
#define _KHOST_LINUX_BLK_TYPES_H
#include <linux/types.h>
#include <linux/version.h>

struct bio;
struct page;
struct block_device;
typedef void(bio_end_io_t)(struct bio *, int);

struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};

struct bio {
	sector_t bi_sector;
	struct bio *bi_next;
	struct block_device *bi_bdev;
	unsigned long bi_flags;
	unsigned long bi_rw;
	unsigned short bi_vcnt;
	unsigned short bi_idx;
	unsigned int bi_size;
	bio_end_io_t *bi_end_io;
	void *bi_private;
	unsigned short bi_max_vecs;
	atomic_t bi_cnt;
	struct bio_vec *bi_io_vec;
};

#define BIO_UPTODATE 0

/* Request flags of a bio's bi_rw. */
#define REQ_WRITE (1UL << 0)
#define REQ_SYNC (1UL << 4)
#define REQ_DISCARD (1UL << 7)
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 7, 0)
#define REQ_WRITE_SAME (1UL << 9)
#endif
#define REQ_FUA (1UL << 12)
#define REQ_FLUSH (1UL << 13)

#define READ 0
#define WRITE 1
#endif
