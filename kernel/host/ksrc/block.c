/*
 * Kernel half of the host's block layer: disks and partitions in a path
 * table, request queues, bios, generic_make_request with the partition
 * remap and the rule that a bio submitted from inside a request function
 * waits until that function returns, dm_io on top of bios, and the disk
 * driver that moves the bytes to the backing store and completes each bio
 * inline, on the completion thread, or when the test lets it go.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/completion.h>
#include <linux/blkdev.h>
#include <linux/bio.h>
#include <linux/dm-io.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/gfp.h>
#include <asm/atomic.h>
#include <khost/boundary.h>
#include <khost/block_api.h>

/* The kind of a bio as each kernel marks it: 3.10 with the request flags,
 * 2.6.32 with the bio's own BIO_RW* bits. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 36)
#define KH_BIO_WRITE REQ_WRITE
/* From here on the REQ_ names are ready-made masks, whereas the BIO_RW names in the other branch
   are bit numbers and need the shift. */
#define KH_BIO_DISCARD REQ_DISCARD
#define KH_BIO_FLUSH_FUA (REQ_FLUSH | REQ_FUA)
#else
#define KH_BIO_WRITE (1UL << BIO_RW)
#define KH_BIO_DISCARD (1UL << BIO_RW_DISCARD)
#define KH_BIO_FLUSH_FUA ((1UL << BIO_RW_FLUSH) | (1UL << BIO_RW_FUA))
#endif

/* Includes the terminator, so the longest path has 127 characters. */
#define KH_PATH_MAX 128

/* One write whose completion is kept back, or one completion handed to the deferral thread. It is
   freed by kh_deferred_end, once the bio has been ended. */
struct kh_held {
	struct bio *bio;
	int error;
	int late; /* the data reaches the store only at the release */
	struct kh_held *next;
};

/* One path in the table, for a whole disk or a partition. The block_device is embedded, so
   pointers to it are valid only while the entry exists. For a partition bd_part points to the
   entry's own part; for a whole disk it points to the disk's part0. */
struct kh_bdev_entry {
	char path[KH_PATH_MAX];
	struct block_device bdev;
	struct hd_struct part;
	struct khost_disk *disk;
	struct kh_bdev_entry *next;
};

/* A disk with its gendisk and queue embedded, so all of them go away together. The lock covers the
   held list and its count; the counters and the completion mode are accessed atomically instead. */
struct khost_disk {
	struct gendisk gd;
	struct request_queue queue;
	struct kh_bdev_entry *whole;
	void *store;
	int completion;
	unsigned int delay_us;
	int lock; /* the held list */
	struct kh_held *held_head, *held_tail;
	int held;
	int fail_read_nth, fail_write_nth;
	long long bios, writes;
};

/* Guards the list of entries and their opener counts. It is a spin lock, so nothing that sleeps
   may run under it. */
static int kh_table_lock;
static struct kh_bdev_entry *kh_table;

/* The caller must hold kh_table_lock. */
static struct kh_bdev_entry *kh_find(const char *path)
{
	struct kh_bdev_entry *e;

	for (e = kh_table; e; e = e->next)
		if (strcmp(e->path, path) == 0)
			return e;
	return NULL;
}

static int kh_add_entry(struct khost_disk *disk, const char *path, sector_t start, sector_t nr, int partno)
{
	struct kh_bdev_entry *e;

	if (strlen(path) >= KH_PATH_MAX)
		return -EINVAL;
	e = khost_raw_alloc(sizeof(*e));
	strlcpy(e->path, path, sizeof(e->path));
	e->disk = disk;
	e->part.start_sect = start;
	e->part.nr_sects = nr;
	e->part.partno = partno;
	/* Partition number 0 stands for the whole disk. Sharing part0 means that khost_disk_grow
	   changes the size seen through this device too. */
	e->bdev.bd_part = partno ? &e->part : &disk->gd.part0;
	e->bdev.bd_disk = &disk->gd;
	/* The first entry is added while disk->whole is still null and so contains itself;
	   generic_make_request takes that as the sign that no remap is needed. */
	e->bdev.bd_contains = disk->whole ? &disk->whole->bdev : &e->bdev;
	e->bdev.khost_entry = e;
	khost_spin_lock(&kh_table_lock);
	/* The duplicate test and the insertion share one lock hold, so two callers cannot both add the
	   same path. */
	if (kh_find(path)) {
		khost_spin_unlock(&kh_table_lock);
		khost_raw_free(e);
		return -EEXIST;
	}
	e->next = kh_table;
	kh_table = e;
	khost_spin_unlock(&kh_table_lock);
	return 0;
}

/* ---- bios ---- */

struct bio *bio_alloc(gfp_t gfp, unsigned int nr_iovecs)
{
	struct bio *bio;

	if (gfp & __GFP_WAIT)
		khost_might_sleep(__FILE__, __LINE__);
	khost_check_noio(gfp, "bio_alloc inside a request function may recurse into I/O");
	/* The vectors sit directly behind the bio in one allocation, so a single free releases both.
	   The fields not set below, such as bi_vcnt and bi_size, are relied on to start at zero. */
	bio = khost_raw_alloc(sizeof(*bio) + (nr_iovecs ? nr_iovecs : 1) * sizeof(struct bio_vec));
	bio->bi_io_vec = (struct bio_vec *)(bio + 1);
	bio->bi_max_vecs = (unsigned short)nr_iovecs;
	bio->bi_flags = 1UL << BIO_UPTODATE;
	atomic_set(&bio->bi_cnt, 1);
	return bio;
}

void bio_put(struct bio *bio)
{
	if (atomic_dec_and_test(&bio->bi_cnt))
		khost_raw_free(bio);
}

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	struct bio_vec *bv;

	/* Returns 0 when the vectors are used up. Adjoining pages are not merged, so each successful
	   call uses one vector. */
	if (bio->bi_vcnt >= bio->bi_max_vecs)
		return 0;
	bv = &bio->bi_io_vec[bio->bi_vcnt++];
	bv->bv_page = page;
	bv->bv_len = len;
	bv->bv_offset = offset;
	bio->bi_size += len;
	return (int)len;
}

/* Does not drop a reference; the bi_end_io callback is where the submitters in this file call
   bio_put. */
void bio_endio(struct bio *bio, int error)
{
	if (error)
		bio->bi_flags &= ~(1UL << BIO_UPTODATE);
	if (bio->bi_end_io)
		bio->bi_end_io(bio, error);
}

/* ---- submission ---- */

static void kh_end_now(struct bio *bio, int error)
{
	/* The callback runs marked as interrupt context, as it would on a real disk's completion. */
	khost_irq_enter();
	bio_endio(bio, error);
	khost_irq_leave();
}

/* Checks, remaps and dispatches a bio, then works through those queued by the request functions it
   called. The loop takes the place of recursion, so stacked devices do not deepen the stack. Every
   bio that fails here is ended with -EIO, so the submitter learns of it through its callback. */
void generic_make_request(struct bio *bio)
{
	struct bio_list on_stack;

	/* Inside a request function the bio waits until that function has
	 * returned: a request function cannot wait for I/O it submits. */
	if (current->bio_list) {
		bio_list_add(current->bio_list, bio);
		return;
	}
	bio_list_init(&on_stack);
	current->bio_list = &on_stack;
	do {
		struct block_device *bdev = bio->bi_bdev;
		struct request_queue *q;
		/* Read once: the device may grow meanwhile. */
		sector_t size = __atomic_load_n(&bdev->bd_part->nr_sects, __ATOMIC_RELAXED);

		/* Subtracting instead of adding avoids overflow. With size 100, sector 96 and 4096 bytes,
		   8 sectors exceed the 4 that are left, so the bio fails. The limit is the partition's, so
		   this must come before the remap. */
		if (bio->bi_sector > size || (bio->bi_size >> 9) > size - bio->bi_sector) {
			kh_end_now(bio, -EIO);
		} else {
			/* The partition remap: the disk's own sectors, and the
			 * whole disk as the bio's device, as the kernel does. */
			if (bdev->bd_contains != bdev) {
				/* Sector 8 of a partition starting at 2048 becomes disk sector 2056. */
				bio->bi_sector += bdev->bd_part->start_sect;
				bio->bi_bdev = bdev->bd_contains;
			}
			/* Looked up after the remap, so a function hooked into the whole disk's queue also
			   sees the partitions' bios. */
			q = bdev_get_queue(bio->bi_bdev);
			if (!q)
				kh_end_now(bio, -EIO);
			else
				__atomic_load_n(&q->make_request_fn, __ATOMIC_ACQUIRE)(q, bio);
		}
		bio = bio_list_pop(current->bio_list);
	} while (bio);
	/* The list is on this stack frame, so the pointer must not outlive the call. */
	current->bio_list = NULL;
}

void submit_bio(int rw, struct bio *bio)
{
	/* The bits are added to those already set, so a caller that has filled in bi_rw passes 0. */
	bio->bi_rw |= (unsigned long)rw;
	generic_make_request(bio);
}

/* ---- the disk driver ---- */

static int kh_disk_io(struct khost_disk *d, struct bio *bio)
{
	unsigned long long off = (unsigned long long)bio->bi_sector << 9;
	int write = (bio->bi_rw & KH_BIO_WRITE) != 0;
	struct bio_vec *bv;
	int i, fail, err = 0;

	__atomic_add_fetch(&d->bios, 1, __ATOMIC_RELAXED);
	if (write)
		__atomic_add_fetch(&d->writes, 1, __ATOMIC_RELAXED);
	fail = khost_count_down(write ? &d->fail_write_nth : &d->fail_read_nth);
	if (fail)
		return -EIO;

	if (bio->bi_rw & KH_BIO_DISCARD) {
		err = khost_store_zero(d->store, off, bio->bi_size);
#ifdef REQ_WRITE_SAME
	} else if (bio->bi_rw & REQ_WRITE_SAME) {
		unsigned long long end = off + bio->bi_size;

		/* The bio has one vector, whose contents are written again and again until bi_size bytes
		   are covered. */
		bv = bio_iovec_idx(bio, bio->bi_idx);
		for (; !err && off < end; off += bv->bv_len)
			err = khost_store_io(d->store, 1, off, (char *)page_address(bv->bv_page) + bv->bv_offset,
					     bv->bv_len);
#endif
	} else {
		bio_for_each_segment(bv, bio, i) {
			err = khost_store_io(d->store, write, off, (char *)page_address(bv->bv_page) + bv->bv_offset,
					     bv->bv_len);
			if (err)
				break;
			off += bv->bv_len;
		}
	}
	/* Flushed after the data, so that a completed FUA write is durable. An earlier error skips the
	   flush and is what gets reported. */
	if (!err && (bio->bi_rw & KH_BIO_FLUSH_FUA))
		err = khost_store_flush(d->store);
	return err;
}

/* Ends a bio and frees its record, both for the deferral thread and for the release functions. */
static void kh_deferred_end(void *p)
{
	struct kh_held *h = p;

	bio_endio(h->bio, h->error);
	khost_raw_free(h);
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 2, 0)
/* The disk's own request function. Except in the late mode, the data is moved at once and only the
   completion is delayed, so err is settled before the switch. */
static void kh_disk_make_request(struct request_queue *q, struct bio *bio)
#else
static int kh_disk_make_request(struct request_queue *q, struct bio *bio)
#endif
{
	struct khost_disk *d = q->queuedata;
	struct kh_held *h;
	int mode = __atomic_load_n(&d->completion, __ATOMIC_ACQUIRE);
	/* KHOST_COMPLETE_HELD_LATE is reduced to KHOST_COMPLETE_HELD plus this flag: a write skips
	   kh_disk_io here and has it run by the release function, while a read has the flag cleared
	   and completes inline. */
	int late = mode == KHOST_COMPLETE_HELD_LATE, err = 0;

	/* Only writes are held: a module's read of the disk must finish. */
	if ((mode == KHOST_COMPLETE_HELD || late) && !(bio->bi_rw & KH_BIO_WRITE))
		mode = KHOST_COMPLETE_INLINE, late = 0;
	if (late)
		mode = KHOST_COMPLETE_HELD;
	else
		err = kh_disk_io(d, bio);
	switch (mode) {
	case KHOST_COMPLETE_THREAD:
		h = khost_raw_alloc(sizeof(*h));
		h->bio = bio;
		h->error = err;
		khost_defer(kh_deferred_end, h, d->delay_us);
		break;
	case KHOST_COMPLETE_HELD:
		h = khost_raw_alloc(sizeof(*h));
		h->bio = bio;
		h->error = err;
		h->late = late;
		h->next = NULL;
		khost_spin_lock(&d->lock);
		/* Appended at the tail, so the list runs from oldest to newest, the order both release
		   functions depend on. */
		if (d->held_tail)
			d->held_tail->next = h;
		else
			d->held_head = h;
		d->held_tail = h;
		d->held++;
		khost_spin_unlock(&d->lock);
		break;
	default:
		kh_end_now(bio, err);
		break;
	}
#if LINUX_VERSION_CODE < KERNEL_VERSION(3, 2, 0)
	return 0;
#endif
}

/* ---- opening by path ---- */

static struct block_device *kh_open(const char *path)
{
	struct kh_bdev_entry *e;

	khost_might_sleep(__FILE__, __LINE__);
	if (khost_should_fail(KHOST_FAIL_BLKDEV_OPEN))
		return ERR_PTR(-ENOMEM);
	khost_spin_lock(&kh_table_lock);
	e = kh_find(path);
	if (e)
		e->bdev.bd_openers++;
	khost_spin_unlock(&kh_table_lock);
	if (!e)
		return ERR_PTR(-ENOENT);
	/* Kind 0 counts open devices, kind 1 dm_io clients and kind 2 dm_io bios in flight; each
	   increment needs its matching decrement. */
	khost_count_object(0, 1);
	return &e->bdev;
}

static void kh_close(struct block_device *bdev)
{
	khost_spin_lock(&kh_table_lock);
	bdev->bd_openers--;
	khost_spin_unlock(&kh_table_lock);
	khost_count_object(0, -1);
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 38)
/* The holder is ignored, so an exclusive claim is not enforced. */
struct block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder)
{
	(void)mode;
	(void)holder;
	return kh_open(path);
}
#else
/* lookup_bdev finds the device, blkdev_get opens it: the failure point of
 * opening is in the second step, as on the kernel. */
struct block_device *lookup_bdev(const char *path)
{
	struct kh_bdev_entry *e;

	khost_might_sleep(__FILE__, __LINE__);
	khost_spin_lock(&kh_table_lock);
	e = kh_find(path);
	khost_spin_unlock(&kh_table_lock);
	/* No opener is counted, so this pointer alone does not keep the disk from being destroyed. */
	return e ? &e->bdev : ERR_PTR(-ENOENT);
}

int blkdev_get(struct block_device *bdev, fmode_t mode)
{
	struct kh_bdev_entry *e = bdev->khost_entry;
	struct block_device *b;

	(void)mode;
	/* Opens through the entry's path, which leads back to the same bdev and shares the simulated
	   failure with kh_open. */
	b = kh_open(e->path);
	return IS_ERR(b) ? (int)PTR_ERR(b) : 0;
}
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 0, 0)
void blkdev_put(struct block_device *bdev, fmode_t mode)
{
	(void)mode;
	kh_close(bdev);
}
#else
int blkdev_put(struct block_device *bdev, fmode_t mode)
{
	(void)mode;
	kh_close(bdev);
	return 0;
}
#endif

/* ---- dm_io ---- */

struct dm_io_client {
	int unused;
};

struct dm_io_client *dm_io_client_create(void)
{
	khost_might_sleep(__FILE__, __LINE__);
	if (khost_should_fail(KHOST_FAIL_DMIO_CLIENT))
		return ERR_PTR(-ENOMEM);
	khost_count_object(1, 1);
	return khost_raw_alloc(sizeof(struct dm_io_client));
}

void dm_io_client_destroy(struct dm_io_client *client)
{
	if (!client)
		return;
	khost_count_object(1, -1);
	khost_raw_free(client);
}

/* Shared by all the bios of one dm_io call. The remaining count holds one reference per bio plus
   one for the submitter. */
struct kh_dm_io {
	atomic_t remaining;
	unsigned long error_bits;
	struct completion done;
	io_notify_fn fn;
	void *context;
};

/* The last reference finishes the request. An asynchronous one calls back and frees the record
   here; a synchronous one only wakes dm_io, which still has to read the error bits and frees the
   record itself. */
static void kh_dm_io_put(struct kh_dm_io *io)
{
	if (!atomic_dec_and_test(&io->remaining))
		return;
	if (io->fn) {
		io->fn(__atomic_load_n(&io->error_bits, __ATOMIC_ACQUIRE), io->context);
		khost_raw_free(io);
	} else {
		complete(&io->done);
	}
}

static void kh_dm_io_end(struct bio *bio, int error)
{
	struct kh_dm_io *io = bio->bi_private;

	/* The region number was stored from bit 16 of bi_flags up, so a failure in region 2 sets bit
	   2, giving 4. It must be read before bio_put, which may free the bio. */
	if (error)
		__atomic_or_fetch(&io->error_bits, 1UL << ((bio->bi_flags >> 16) & 63), __ATOMIC_ACQ_REL);
	bio_put(bio);
	khost_count_object(2, -1);
	kh_dm_io_put(io);
}

/* Splits a request into one bio per region. An asynchronous call returns 0 once everything is
   submitted and reports errors through the callback; a synchronous one waits and returns -EIO if
   any region failed. */
int dm_io(struct dm_io_request *io_req, unsigned int num_regions, struct dm_io_region *where,
	  unsigned long *sync_error_bits)
{
	struct kh_dm_io *io;
	unsigned int r;
	int sync = io_req->notify.fn == NULL;
	unsigned long bits;

	khost_might_sleep(__FILE__, __LINE__);
	if (sync && current->bio_list)
		khost_bug(__FILE__, __LINE__,
			  "synchronous dm_io inside a request function: its bios wait until the function returns");
	if (io_req->mem.type != DM_IO_VMA && io_req->mem.type != DM_IO_KMEM)
		return -EINVAL;
	io = khost_raw_alloc(sizeof(*io));
	/* The submitter's own reference keeps an early bio completion from finishing the request while
	   later regions are still being built. */
	atomic_set(&io->remaining, 1);
	init_completion(&io->done);
	io->fn = io_req->notify.fn;
	io->context = io_req->notify.context;

	{
		char *mem = (char *)io_req->mem.ptr.vma + io_req->mem.offset;

		for (r = 0; r < num_regions; r++) {
			unsigned long long bytes = (unsigned long long)where[r].count << 9;
			unsigned long first = offset_in_page(mem);
			/* Counts the pages touched, not just the bytes: 4096 bytes starting at offset 512 give
			   (512 + 4096 + 4095) >> 12 = 2. */
			unsigned int nvec = (unsigned int)((first + bytes + PAGE_SIZE - 1) >> PAGE_SHIFT);
			struct bio *bio = bio_alloc(GFP_NOIO, nvec);

			bio->bi_bdev = where[r].bdev;
			bio->bi_sector = where[r].sector;
			bio->bi_end_io = kh_dm_io_end;
			bio->bi_private = io;
			bio->bi_flags |= (unsigned long)r << 16;
			while (bytes) {
				unsigned long n = PAGE_SIZE - offset_in_page(mem);

				if (n > bytes)
					n = (unsigned long)bytes;
				bio_add_page(bio, virt_to_page(mem), (unsigned int)n, (unsigned int)offset_in_page(mem));
				mem += n;
				bytes -= n;
			}
			/* Must come before submit_bio, because the bio may complete inside that call and drop
			   the reference. */
			atomic_inc(&io->remaining);
			khost_count_object(2, 1);
			submit_bio(io_req->bi_rw, bio);
		}
	}
	if (!sync) {
		kh_dm_io_put(io);
		return 0;
	}
	kh_dm_io_put(io);
	wait_for_completion(&io->done);
	bits = __atomic_load_n(&io->error_bits, __ATOMIC_ACQUIRE);
	khost_raw_free(io);
	if (sync_error_bits)
		*sync_error_bits = bits;
	return bits ? -EIO : 0;
}

/* ---- what tests see ---- */

struct khost_disk *khost_disk_create(const char *path, unsigned long long sectors, const char *backing)
{
	struct khost_disk *d;
	void *store;

	if (backing) {
		store = khost_store_open_path(backing);
		if (store && sectors == 0)
			sectors = khost_store_size(store) >> 9;
		if (store && (sectors == 0 || (sectors << 9) > khost_store_size(store))) {
			khost_store_close(store);
			store = NULL;
		}
	} else {
		store = sectors ? khost_store_open_memory(sectors << 9) : NULL;
	}
	if (!store)
		return NULL;
	d = khost_raw_alloc(sizeof(*d));
	d->store = store;
	d->queue.make_request_fn = kh_disk_make_request;
	d->queue.queuedata = d;
	d->gd.queue = &d->queue;
	d->gd.part0.nr_sects = sectors;
	d->gd.private_data = d;
	/* Keeps only the last path component, so /dev/sda is named sda. */
	strlcpy(d->gd.disk_name, strrchr(path, '/') ? strrchr(path, '/') + 1 : path, sizeof(d->gd.disk_name));
	if (kh_add_entry(d, path, 0, sectors, 0)) {
		khost_store_close(store);
		khost_raw_free(d);
		return NULL;
	}
	khost_spin_lock(&kh_table_lock);
	/* Set only after the disk's own entry exists; partitions added later use it for bd_contains. */
	d->whole = kh_find(path);
	khost_spin_unlock(&kh_table_lock);
	return d;
}

int khost_part_add(struct khost_disk *disk, const char *path, unsigned long long start, unsigned long long nr)
{
	/* Starts at 1 because 0 marks a whole disk. */
	static int next_partno = 1;

	/* The start is checked first, so the subtraction cannot wrap around. */
	if (start > disk->gd.part0.nr_sects || nr == 0 || nr > disk->gd.part0.nr_sects - start)
		return -EINVAL;
	return kh_add_entry(disk, path, start, nr, next_partno++);
}

int khost_disk_grow(struct khost_disk *disk, unsigned long long sectors)
{
	int ret;

	if (sectors < disk->gd.part0.nr_sects)
		return -EINVAL;
	/* The store grows before the new size is published, so a bio admitted by the new limit finds
	   room. Partitions keep their size until khost_part_grow. */
	ret = khost_store_grow(disk->store, sectors << 9);
	if (ret == 0)
		__atomic_store_n(&disk->gd.part0.nr_sects, (sector_t)sectors, __ATOMIC_RELAXED);
	return ret;
}

int khost_part_grow(const char *path, unsigned long long nr)
{
	struct kh_bdev_entry *e;
	int ret = -ENOENT;

	khost_spin_lock(&kh_table_lock);
	e = kh_find(path);
	/* True only for partitions; the path of a whole disk gives -ENOENT. */
	if (e && e->bdev.bd_part == &e->part) {
		sector_t cap = __atomic_load_n(&e->disk->gd.part0.nr_sects, __ATOMIC_RELAXED);

		/* Shrinking is refused, and so is growing past the disk's end: a partition at 2048 on a
		   disk of 10240 sectors can reach 8192. */
		if (nr < e->part.nr_sects || e->part.start_sect > cap || nr > cap - e->part.start_sect) {
			ret = -EINVAL;
		} else {
			__atomic_store_n(&e->part.nr_sects, (sector_t)nr, __ATOMIC_RELAXED);
			ret = 0;
		}
	}
	khost_spin_unlock(&kh_table_lock);
	return ret;
}

void khost_disk_set_dying(struct khost_disk *disk)
{
	/* Sets the bit without disturbing the others. The driver here does not test it, so bios are
	   still served. */
	__atomic_or_fetch(&disk->queue.queue_flags, 1UL << 5, __ATOMIC_ACQ_REL);
}

int khost_disk_drop_queue(struct khost_disk *disk)
{
	/* Bios sent afterwards find no queue and end with -EIO. The queue itself is part of the disk
	   and stays allocated. */
	disk->gd.queue = NULL;
	return 0;
}

unsigned long long khost_disk_sectors(struct khost_disk *disk)
{
	return __atomic_load_n(&disk->gd.part0.nr_sects, __ATOMIC_RELAXED);
}

/* Refuses with -EBUSY while any of the disk's paths is open. The check and the removal happen
   under one lock hold, so nobody can open a path in between. */
int khost_disk_destroy(struct khost_disk *disk)
{
	struct kh_bdev_entry **pp, *e;

	if (!disk)
		return 0;
	khost_spin_lock(&kh_table_lock);
	for (e = kh_table; e; e = e->next) {
		if (e->disk == disk && e->bdev.bd_openers) {
			khost_spin_unlock(&kh_table_lock);
			return -EBUSY;
		}
	}
	for (pp = &kh_table; *pp;) {
		e = *pp;
		if (e->disk == disk) {
			*pp = e->next;
			khost_raw_free(e);
		} else {
			pp = &e->next;
		}
	}
	khost_spin_unlock(&kh_table_lock);
	/* Must come before the store is closed, because late writes still have their data to move. */
	khost_disk_release_held(disk);
	khost_store_close(disk->store);
	khost_raw_free(disk);
	return 0;
}

void khost_disk_set_completion(struct khost_disk *disk, int mode, unsigned int delay_us)
{
	/* Stored before the mode, whose release store makes the new delay visible to a request that
	   reads the new mode. */
	disk->delay_us = delay_us;
	__atomic_store_n(&disk->completion, mode, __ATOMIC_RELEASE);
}

/* Completes up to n held writes, oldest first, or all of them if n is negative, and returns how
   many were done. */
int khost_disk_release_some(struct khost_disk *disk, int n)
{
	int done = 0;

	while (n < 0 || done < n) {
		struct kh_held *h;

		khost_spin_lock(&disk->lock);
		h = disk->held_head;
		if (h) {
			disk->held_head = h->next;
			if (!disk->held_head)
				disk->held_tail = NULL;
			disk->held--;
		}
		/* The lock is dropped before the I/O and the callback, since a callback may submit a write
		   that is held in turn and needs this lock. */
		khost_spin_unlock(&disk->lock);
		if (!h)
			break;
		if (h->late)
			h->error = kh_disk_io(disk, h->bio);
		khost_irq_enter();
		kh_deferred_end(h);
		khost_irq_leave();
		done++;
	}
	return done;
}

/* Like khost_disk_release_some but from the newest end, to complete writes out of order: with A, B
   and C held, n = 2 completes C and then B. The list is singly linked, so each round walks it to
   find the new tail. */
int khost_disk_release_newest(struct khost_disk *disk, int n)
{
	int done = 0;

	while (n < 0 || done < n) {
		struct kh_held *h, *prev = NULL;

		khost_spin_lock(&disk->lock);
		h = disk->held_head;
		while (h && h->next) {
			prev = h;
			h = h->next;
		}
		if (h) {
			if (prev)
				prev->next = NULL;
			else
				disk->held_head = NULL;
			disk->held_tail = prev;
			disk->held--;
		}
		khost_spin_unlock(&disk->lock);
		if (!h)
			break;
		if (h->late)
			h->error = kh_disk_io(disk, h->bio);
		khost_irq_enter();
		kh_deferred_end(h);
		khost_irq_leave();
		done++;
	}
	return done;
}

int khost_disk_release_held(struct khost_disk *disk)
{
	return khost_disk_release_some(disk, -1);
}

int khost_disk_held(struct khost_disk *disk)
{
	int n;

	khost_spin_lock(&disk->lock);
	n = disk->held;
	khost_spin_unlock(&disk->lock);
	return n;
}

void khost_disk_fail_io(struct khost_disk *disk, int write, int nth)
{
	__atomic_store_n(write ? &disk->fail_write_nth : &disk->fail_read_nth, nth, __ATOMIC_RELEASE);
}

/* Tells whether someone has replaced the queue's request function and not yet put it back. */
int khost_disk_hooked(struct khost_disk *disk)
{
	return __atomic_load_n(&disk->queue.make_request_fn, __ATOMIC_ACQUIRE) != kh_disk_make_request;
}

/* In late mode a held write is counted when it is released, not when it is submitted. */
long long khost_disk_bios(struct khost_disk *disk, int writes_only)
{
	return __atomic_load_n(writes_only ? &disk->writes : &disk->bios, __ATOMIC_ACQUIRE);
}

/* Reads the store directly, without a bio, so counters and simulated failures are unaffected and a
   late write still held does not show. */
int khost_disk_peek(struct khost_disk *disk, unsigned long long byte_off, void *buf, unsigned long len)
{
	return khost_store_io(disk->store, 0, byte_off, buf, len);
}

#define KH_SUBMIT_MAGIC 0x5375626dU
/* State of one khost_block_submit call, reached through bi_private: on the caller's stack if
   synchronous, on the heap otherwise. */
struct kh_submit {
	unsigned int magic;
	struct khost_bio_result *res;
	struct completion done;
	int error;
	int sync;
};

static void kh_submit_end(struct bio *bio, int error)
{
	struct kh_submit *s = bio->bi_private;

	if (s->sync) {
		s->error = error;
		bio_put(bio);
		/* Must be the last use of s, since the waiter's stack frame may be gone once it wakes. */
		complete(&s->done);
		return;
	}
	__atomic_add_fetch(&s->res->calls, 1, __ATOMIC_ACQ_REL);
	__atomic_store_n(&s->res->error, error, __ATOMIC_RELEASE);
	/* Tells the test whether bi_private came back pointing at the same intact record. */
	__atomic_store_n(&s->res->private_ok, s->magic == KH_SUBMIT_MAGIC, __ATOMIC_RELEASE);
	/* Stored last with release order, so khost_bio_wait sees the other results once it sees done. */
	__atomic_store_n(&s->res->done, 1, __ATOMIC_RELEASE);
	bio_put(bio);
	s->magic = 0;
	khost_raw_free(s);
}

/* Sends one bio to a path as a file system would. With res null it waits and returns the bio's
   error; otherwise it returns 0 after submitting and the outcome arrives in res, which must stay
   valid until then. */
int khost_block_submit(const char *path, int op, unsigned long long byte_off, void *buf, unsigned int len,
		       const unsigned int *segs, int nsegs, struct khost_bio_result *res)
{
	struct kh_bdev_entry *e;
	struct kh_submit sync_submit, *s;
	struct bio *bio;
	unsigned int nvec, done = 0;
	int i;

	khost_spin_lock(&kh_table_lock);
	e = kh_find(path);
	khost_spin_unlock(&kh_table_lock);
	if (!e)
		return -ENODEV;
	if ((byte_off & 511) || (len & 511) || (op == KHOST_OP_FLUSH && len))
		return -EINVAL;
	/* The extra vector covers a buffer that is not page-aligned: 4096 bytes at offset 512 split
	   into 3584 and 512. */
	nvec = nsegs > 0 ? (unsigned int)nsegs : (len + PAGE_SIZE - 1) / PAGE_SIZE + 1;
	bio = bio_alloc(GFP_NOIO, nvec);
	bio->bi_bdev = &e->bdev;
	bio->bi_sector = byte_off >> 9;
	switch (op) {
	case KHOST_OP_READ:
		bio->bi_rw = READ;
		break;
	case KHOST_OP_DISCARD:
		bio->bi_rw = KH_BIO_WRITE | KH_BIO_DISCARD;
		break;
#ifdef REQ_WRITE_SAME
	case KHOST_OP_WRITE_SAME:
		bio->bi_rw = REQ_WRITE | REQ_WRITE_SAME;
		break;
#endif
	case KHOST_OP_FLUSH:
		#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 36)
		bio->bi_rw = REQ_WRITE | REQ_FLUSH;
#else
		bio->bi_rw = KH_BIO_WRITE | (1UL << BIO_RW_FLUSH);
#endif
		break;
	case KHOST_OP_WRITE:
		bio->bi_rw = KH_BIO_WRITE;
		break;
	default:
		/* The bio still has its single reference and no callback, so bio_put simply frees it. */
		bio_put(bio);
		return -EINVAL;
	}
	if (op == KHOST_OP_DISCARD) {
		bio->bi_size = len;
	} else if (op == KHOST_OP_WRITE_SAME) {
		bio_add_page(bio, virt_to_page(buf), 512, (unsigned int)offset_in_page(buf));
		/* bio_add_page has set the size to 512, the one sector supplied; this replaces it with the
		   full range to fill. */
		bio->bi_size = len;
	} else {
		for (i = 0; done < len; i++) {
			unsigned int n;
			char *p = (char *)buf + done;

			if (nsegs > 0) {
				/* The segments must be non-empty and add up to exactly len: for 1536, {512, 1024}
				   is accepted. The test after the loop rejects surplus segments. */
				if (i >= nsegs || segs[i] == 0 || segs[i] > len - done) {
					bio_put(bio);
					return -EINVAL;
				}
				n = segs[i];
			} else {
				n = (unsigned int)(PAGE_SIZE - offset_in_page(p));
				if (n > len - done)
					n = len - done;
			}
			bio_add_page(bio, virt_to_page(p), n, (unsigned int)offset_in_page(p));
			done += n;
		}
		if (nsegs > 0 && i != nsegs) {
			bio_put(bio);
			return -EINVAL;
		}
	}
	/* A synchronous submission waits here, so its state can live on this
	 * stack, as a kernel's synchronous bio wait keeps it. */
	s = res ? khost_raw_alloc(sizeof(*s)) : &sync_submit;
	s->magic = KH_SUBMIT_MAGIC;
	s->res = res;
	s->error = 0;
	s->sync = res == NULL;
	init_completion(&s->done);
	bio->bi_end_io = kh_submit_end;
	bio->bi_private = s;
	if (res) {
		/* Cleared before submission because the bio can complete inside submit_bio, and clearing
		   later would wipe its result. */
		res->done = res->calls = res->error = res->private_ok = 0;
		submit_bio(0, bio);
		return 0;
	}
	submit_bio(0, bio);
	wait_for_completion(&s->done);
	return s->error;
}

/* Returns 1 once the bio is done and 0 on timeout. Time is counted in 1 ms sleeps, so the real
   wait can be longer; a timeout of 0 checks just once. */
int khost_bio_wait(struct khost_bio_result *res, int timeout_ms)
{
	int waited = 0;

	while (!__atomic_load_n(&res->done, __ATOMIC_ACQUIRE)) {
		if (waited >= timeout_ms)
			return 0;
		khost_real_sleep_ms(1);
		waited++;
	}
	return 1;
}
