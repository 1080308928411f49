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

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 36)
/* 3.10: a bio's bi_rw holds the request flags (values as RHEL 7.9 has them). */
#define REQ_WRITE (1UL << 0)
#define REQ_SYNC (1UL << 4)
#define REQ_DISCARD (1UL << 7)
#define REQ_WRITE_SAME (1UL << 9)
#define REQ_FUA (1UL << 11)
#define REQ_FLUSH (1UL << 12)
#else
/* 2.6.32: a bio's bi_rw holds flag bits of its own; the REQ_* flags (which
 * RHEL 6.8 defines too, numbered differently) belong to a request. A write
 * has BIO_RW, a discard BIO_RW and BIO_RW_DISCARD. */
enum bio_rw_flags {
	BIO_RW,
	BIO_RW_FAILFAST_DEV,
	BIO_RW_FAILFAST_TRANSPORT,
	BIO_RW_FAILFAST_DRIVER,
	BIO_RW_AHEAD,
	BIO_RW_BARRIER,
	BIO_RW_SYNCIO,
	BIO_RW_UNPLUG,
	BIO_RW_META,
	BIO_RW_DISCARD,
	BIO_RW_NOIDLE,
	BIO_RW_FLUSH,
	BIO_RW_FUA,
	BIO_RW_THROTTLED,
	BIO_RW_NOMERGE,
};
#define BIO_WRITE (1 << BIO_RW)
#define BIO_FLUSH (1 << BIO_RW_FLUSH)
#define BIO_FUA (1 << BIO_RW_FUA)
#define BIO_DISCARD (1 << BIO_RW_DISCARD)
#define REQ_WRITE (1 << 0)
#define REQ_DISCARD (1 << 4)
#define REQ_FUA (1 << 8)
#define REQ_SYNC (1 << 18)
#define REQ_FLUSH (1 << 26)
#endif

#define READ 0
#define WRITE 1
#endif
