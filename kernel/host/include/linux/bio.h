/*
 * Holds the helpers for walking a bio's segments and for chaining bios into a singly linked list
 * through bi_next.
 */
#ifndef _KHOST_LINUX_BIO_H
#define _KHOST_LINUX_BIO_H
#include <linux/types.h>
#include <linux/gfp.h>
#include <linux/blk_types.h>
#include <linux/mm.h>

#define bio_iovec_idx(bio, idx) (&((bio)->bi_io_vec[(idx)]))
/* bi_size is in bytes and a sector is 512 of them: 4096 gives 8. */
#define bio_sectors(bio) ((bio)->bi_size >> 9)
#define bio_data_dir(bio) ((bio)->bi_rw & 1)
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 36)
static inline bool bio_rw_flagged(struct bio *bio, enum bio_rw_flags flag)
{
	return (bio->bi_rw & (1 << flag)) != 0;
}
#endif
/* The walk starts at bi_idx, not 0. bvl is set before the bound test, so after the last segment it
   points one past it. */
#define bio_for_each_segment(bvl, bio, i) \
	for (i = (bio)->bi_idx; bvl = bio_iovec_idx((bio), (i)), i < (bio)->bi_vcnt; i++)

struct bio_list {
	struct bio *head;
	struct bio *tail;
};
static inline void bio_list_init(struct bio_list *bl) { bl->head = bl->tail = (struct bio *)0; }
static inline void bio_list_add(struct bio_list *bl, struct bio *bio)
{
	bio->bi_next = (struct bio *)0;
	if (bl->tail)
		bl->tail->bi_next = bio;
	else
		bl->head = bio;
	bl->tail = bio;
}
static inline struct bio *bio_list_pop(struct bio_list *bl)
{
	struct bio *bio = bl->head;

	if (bio) {
		bl->head = bio->bi_next;
		/* Without this reset the next add would chain onto the bio just popped, and head would
		   stay null. */
		if (!bl->head)
			bl->tail = (struct bio *)0;
		bio->bi_next = (struct bio *)0;
	}
	return bio;
}

struct bio *bio_alloc(gfp_t gfp, unsigned int nr_iovecs);
void bio_put(struct bio *bio);
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
void bio_endio(struct bio *bio, int error);
#endif
