/*
 * quellmod: the write hook installed as the request function of every disk
 * that holds a monitored device. A write to a monitored device is recorded
 * (its sectors as a change record, or its data as a data record) before it
 * goes on to the disk's own request function; nothing here waits for I/O or
 * for room in the send queue, and every write reaches the disk.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/delay.h>
#include <linux/sched.h>
#include <linux/highmem.h>
#include <linux/blkdev.h>
#include <linux/bio.h>
#include <linux/dm-io.h>

#include "quellmod.h"

#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 2, 0)
#define CDP_MRQ_RETURN(x) \
	do {              \
		(x);      \
		return;   \
	} while (0)
#define CDP_MRQ_RESULT 0
#else
#define CDP_MRQ_RETURN(x) return (x)
#endif

#define CDP_FORCE_CONSISTENCY_DELAY_MS 10
#define CDP_STOPPING_WAIT_MS 500

/* The map holds one byte per 4 KiB block of the device: how many pending
 * change records cover the block. A block stays marked while any of them is
 * pending, not only until the first is taken: a later write over it must
 * meet it (a conflict record, or a duplicate carried by a pending record),
 * or a batch could read that write back in part and claim a state the disk
 * never had. A count that would pass 255 sticks there (it is never lowered
 * again, so the block stays marked) until the change list is next empty,
 * when every count is 0 again. */
#define CDP_COUNT_STUCK 255

u64 cdp_bitmap_look(struct filter_dev *fdev, u64 off, u32 len, u64 *old, bool *stuck)
{
	u64 b, fresh = 0, seen = 0;

	*stuck = false;
	if (!len)
		goto out;
	for (b = off >> 3; b <= (off + len - 1) >> 3; b++) {
		/* Beyond the map (or none at all) every block is new. */
		if (!fdev->inc_record_bitmap || b >= fdev->inc_record_bitmap_len) {
			fresh++;
		} else if (fdev->inc_record_bitmap[b]) {
			seen++;
			if (fdev->inc_record_bitmap[b] == CDP_COUNT_STUCK)
				*stuck = true;
		} else {
			fresh++;
		}
	}
out:
	if (old)
		*old = seen;
	return fresh;
}

void cdp_bitmap_mark(struct filter_dev *fdev, u64 off, u32 len)
{
	u64 b;

	if (!fdev->inc_record_bitmap || !len)
		return;
	for (b = off >> 3; b <= (off + len - 1) >> 3 && b < fdev->inc_record_bitmap_len; b++) {
		if (fdev->inc_record_bitmap[b] == CDP_COUNT_STUCK - 1)
			fdev->bitmap_stuck = true;
		if (fdev->inc_record_bitmap[b] != CDP_COUNT_STUCK)
			fdev->inc_record_bitmap[b]++;
	}
}

void cdp_bitmap_clear(struct filter_dev *fdev, u64 off, u32 len)
{
	u64 b;

	if (!fdev->inc_record_bitmap || !len)
		return;
	for (b = off >> 3; b <= (off + len - 1) >> 3 && b < fdev->inc_record_bitmap_len; b++) {
		if (fdev->inc_record_bitmap[b] && fdev->inc_record_bitmap[b] != CDP_COUNT_STUCK)
			fdev->inc_record_bitmap[b]--;
	}
}

/* How much of a map with stuck counts is cleared in one hold of fdev_lock:
 * a whole map is 256 MiB a TiB, far too long to keep writers waiting. */
#define CDP_UNSTICK_PIECE 65536

/* No change record is pending: every block's count is 0, stuck ones too,
 * so a piece of the map is zeroed. Between pieces the lock is let go and
 * records may be filed again: the clearing then waits for the list to be
 * empty once more (a stuck count left meanwhile only keeps its block
 * marked, which holds a point back, never lets a wrong one through). A
 * count that sticks again while the map is cleared starts it over. */
bool cdp_bitmap_unstick(struct filter_dev *fdev)
{
	u64 n;

	if (!fdev->inc_record_bitmap || fdev->inc_record_count != 0)
		return false;
	if (fdev->bitmap_stuck) {
		/* Marks made from here on are counted afresh. */
		fdev->bitmap_stuck = false;
		fdev->unsticking = true;
		fdev->unstick_from = 0;
	}
	if (!fdev->unsticking)
		return false;
	n = min_t(u64, CDP_UNSTICK_PIECE, fdev->inc_record_bitmap_len - fdev->unstick_from);
	memset(fdev->inc_record_bitmap + fdev->unstick_from, 0, (size_t)n);
	fdev->unstick_from += n;
	if (fdev->unstick_from >= fdev->inc_record_bitmap_len)
		fdev->unsticking = false;
	return fdev->unsticking;
}

static struct list_head *cdp_same_range_bucket(struct filter_dev *fdev, u64 sector_offset)
{
	return &fdev->same_range[(sector_offset / CDP_SECTOR_ALIGN) % CDP_SAME_RANGE_BUCKETS];
}

void cdp_list_change(struct filter_dev *fdev, struct _inc_record *rec, bool head)
{
	if (head)
		list_add(&rec->record_entry, &fdev->inc_record_list);
	else
		list_add_tail(&rec->record_entry, &fdev->inc_record_list);
	list_add_tail(&rec->same_entry, cdp_same_range_bucket(fdev, rec->sector_offset));
	WRITE_ONCE(fdev->inc_record_count, fdev->inc_record_count + 1);
	if (!rec->inc_id)
		fdev->unnumbered_records++;
}

bool add_conflict_record(struct filter_dev *fdev, u64 id, u64 sector_offset, u32 sector_len)
{
	struct _inc_record *rec = cdp_inc_record_alloc();

	if (!rec)
		return false;
	rec->inc_id = id;
	rec->sector_offset = sector_offset;
	rec->sector_len = sector_len;
	list_add_tail(&rec->record_entry, &fdev->conflict_record_list);
	fdev->conflict_record_count++;
	return true;
}

bool cdp_dmio(void *buffer, sector_t offset, sector_t count, struct filter_dev *fdev)
{
	struct dm_io_request req;
	struct dm_io_region region;
	unsigned long bits = 0;

	if (offset > fdev->nr_sects || count > fdev->nr_sects - offset)
		return false;
	memset(&req, 0, sizeof(req));
	req.bi_rw = READ;
	req.mem.type = DM_IO_VMA;
	req.mem.ptr.vma = buffer;
	req.notify.fn = NULL;
	req.client = fdev->cdp_io_client;
	region.bdev = fdev->cdp_bd;
	region.sector = offset;
	region.count = count;
	return dm_io(&req, 1, &region, &bits) == 0 && bits == 0;
}

/* The device's size now; its size at MONITOR_START is nr_sects. */
static sector_t cdp_live_sectors(struct filter_dev *fdev)
{
	return READ_ONCE(fdev->cdp_bd->bd_part->nr_sects);
}

/* The device the bio hits, with its _ref_count raised. A bio inside a
 * device is a VOL hit; one that crosses a device's boundary is recorded for
 * the part inside (*clipped); otherwise the last device of the disk is
 * named for the pass-through (DISK hit). The same walk of the list, under
 * the same lock, gives the module status and whether the change records of
 * all devices are over their limit. */
static struct filter_dev *cdp_find_device(struct request_queue *q, sector_t start, sector_t end, int *hit,
					  int *clipped, int *status, int *over_limit, struct filter_dev **grown)
{
	struct filter_dev *fdev, *vol = NULL, *part = NULL, *disk = NULL;
	u32 sum = 0;

	*grown = NULL;
	spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	list_for_each_entry(fdev, &cdp_agent.filter_dev_head, filter_entry) {
		sector_t s = fdev->start_sector, e = fdev->start_sector + fdev->nr_sects, le;

		sum += (u32)READ_ONCE(fdev->inc_record_count);
		if (bdev_get_queue(fdev->cdp_bd) != q)
			continue;
		/* The device grew since monitoring began (an extended
		 * logical volume, a partition resized in place) and the bio
		 * reaches into what it gained. */
		le = s + cdp_live_sectors(fdev);
		if (!*grown && le > e && end > e && start < le) {
			*grown = fdev;
			atomic_inc(&fdev->_ref_count);
		}
		if (vol)
			continue;
		if (start >= s && end <= e && end > start) {
			vol = fdev;
			continue;
		}
		if (start < e && end > s && !part)
			part = fdev;
		else
			disk = fdev;
	}
	fdev = vol ? vol : part ? part : disk;
	*hit = vol || part ? CDP_HIT_VOL : disk ? CDP_HIT_DISK : CDP_HIT_NONE;
	*clipped = !vol && part;
	*status = cdp_agent.status;
	*over_limit = sum > CDP_MAX_INC_RECORDS;
	if (fdev)
		atomic_inc(&fdev->_ref_count);
	spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	return fdev;
}

/* The next monitored device of the queue from sector from on that the
 * range [start, end) crosses into, other than skip, with its _ref_count
 * raised: a whole-disk write may cross into several partitions. */
static struct filter_dev *cdp_next_crossed(struct request_queue *q, sector_t start, sector_t end, sector_t from,
					   struct filter_dev *skip)
{
	struct filter_dev *fdev, *next = NULL;

	spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	list_for_each_entry(fdev, &cdp_agent.filter_dev_head, filter_entry) {
		sector_t s = fdev->start_sector, e = fdev->start_sector + fdev->nr_sects;

		if (fdev == skip || bdev_get_queue(fdev->cdp_bd) != q || s < from)
			continue;
		if (start < e && end > s && (!next || s < next->start_sector))
			next = fdev;
	}
	if (next)
		atomic_inc(&next->_ref_count);
	spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	return next;
}

/* The part of [start, end) inside the device, in device sectors. */
static void cdp_part_inside(struct filter_dev *fdev, sector_t start, sector_t end, u64 *rel, u64 *n)
{
	sector_t s = max_t(sector_t, start, fdev->start_sector);
	sector_t e = min_t(sector_t, end, fdev->start_sector + fdev->nr_sects);

	*rel = s - fdev->start_sector;
	*n = e - s;
}

static void cdp_free_chain(struct _inc_record *rec)
{
	while (rec) {
		struct _inc_record *next = rec->bio_next;

		cdp_inc_record_free(rec);
		rec = next;
	}
}

/* A writer on its way to the disk's own function (waiting for fdev_lock or
 * holding it there): the reader backs off while one waits long. */
static void cdp_writer_enter(struct filter_dev *fdev)
{
	struct dev_writer_wait_info *w = &fdev->wait_info;
	unsigned long flags;

	spin_lock_irqsave(&w->wait_lock, flags);
	w->writer_count++;
	if (w->wait_start_time == 0)
		w->wait_start_time = cdp_now_us();
	spin_unlock_irqrestore(&w->wait_lock, flags);
}

static void cdp_writer_leave(struct filter_dev *fdev)
{
	struct dev_writer_wait_info *w = &fdev->wait_info;
	unsigned long flags;

	spin_lock_irqsave(&w->wait_lock, flags);
	if (--w->writer_count <= 0)
		w->wait_start_time = 0;
	spin_unlock_irqrestore(&w->wait_lock, flags);
}

/* Records the write's sectors [rel, rel + n) of the device as change
 * records of at most 512 sectors each, hooking the bio's completion. A
 * longer record would be read back as one data record larger than a data
 * server takes (and a discard's could overflow its length). Called with
 * mode_lock held; gives false when nothing could be recorded (the error is
 * set). With hold, a recorded write keeps fdev_lock, already counted as a
 * writer, for its way to the disk (cdp_pass). */
static bool cdp_record_meta(struct filter_dev *fdev, struct bio *bio, u64 rel, u64 n, bool hold)
{
	struct _inc_record *first = NULL, **tail = &first, *rec;
	struct cdp_bio_end_param *param;
	u64 off = rel & ~(u64)(CDP_SECTOR_ALIGN - 1);
	/* Whole 4 KiB blocks, but never past the device's end: a device of
	 * an odd size has a last block it cannot read back whole. */
	u64 end = min_t(u64, ALIGN(rel + n, (u64)CDP_SECTOR_ALIGN), fdev->nr_sects);
	u64 piece = CDP_MAX_RECORD_SECTORS;
	u64 at;
	int id_on = !cdp_sender_is(CDP_SENDER_INIT);
	bool was_empty;

	for (at = off; at < end; at += piece) {
		rec = cdp_inc_record_alloc();
		if (!rec) {
			CDP_ERROR("[cdp_agent_request] kmalloc failed for record");
			goto nomem;
		}
		rec->sector_offset = at;
		rec->sector_len = (u32)min_t(u64, piece, end - at);
		*tail = rec;
		tail = &rec->bio_next;
	}
	param = cdp_bio_param_alloc();
	if (!param) {
		CDP_ERROR("[cdp_agent_request] kmalloc failed for record");
		goto nomem;
	}

	if (hold)
		cdp_writer_enter(fdev);
	mutex_lock(&fdev->fdev_lock);
	was_empty = fdev->inc_record_count == 0;
	param->old_bio_end_fn = bio->bi_end_io;
	param->old_bio_private = bio->bi_private;
	param->inc_record = first;
	param->fdev = fdev;
	atomic_inc(&fdev->inflight);
	bio->bi_end_io = cdp_bio_end_fn;
	bio->bi_private = param;

	for (rec = first; rec; rec = rec->bio_next) {
		u64 old = 0, fresh;
		bool stuck;

		rec->inc_id = id_on ? get_inc_id() : 0;
		fresh = cdp_bitmap_look(fdev, rec->sector_offset, rec->sector_len, &old, &stuck);
		/* Every block covered by a pending record, which carries this
		 * write's data too (a stuck count may be stale: not then). */
		if (!fresh && old && !stuck && rec->inc_id == 0) {
			list_add_tail(&rec->record_entry, &fdev->dedup_record_list);
			fdev->dedup_inc_record_count++;
			continue;
		}
		cdp_bitmap_mark(fdev, rec->sector_offset, rec->sector_len);
		if (old && rec->inc_id &&
		    !add_conflict_record(fdev, rec->inc_id, rec->sector_offset, rec->sector_len))
			cdp_set_agent_error(CDP_ERROR_NO_MEMORY);
		cdp_list_change(fdev, rec, false);
	}
	/* The reader waits on read_event only for an empty list. */
	if (was_empty && fdev->inc_record_count != 0)
		wake_up_interruptible(&fdev->read_event);
	if (!hold)
		mutex_unlock(&fdev->fdev_lock);
	return true;

nomem:
	cdp_free_chain(first);
	cdp_set_agent_error(CDP_ERROR_NO_MEMORY);
	return false;
}

/* Copies an aligned write into a data record for the send queue. Gives 0
 * when queued or refused (the error is set), 1 when the caller is to record
 * the write as a change record instead: the queue is full (the device goes
 * to change records), or no memory for the copy (the reader will read the
 * data back; nothing is lost, so it is no error). */
static int cdp_record_data(struct filter_dev *fdev, struct bio *bio, u64 rel, u64 n)
{
	struct cdp_data_record *rec;
	struct cdp_bio_end_param *param;
	struct bio_vec *bv;
	const char *name = strrchr(fdev->path, '/');
	unsigned long copied = 0;
	int i, r;

	rec = cdp_data_record_alloc((u32)(n * 512));
	if (!rec) {
		CDP_DEBUG("[cdp_agent_request] no memory for a data record of %llu bytes, recorded as a change\n",
			  (unsigned long long)n * 512);
		return 1;
	}
	rec->offset = rel * 512;
	rec->inc_id = get_inc_id();
	rec->time_stamp = cdp_now_us();
	strlcpy(rec->vol_name, name ? name + 1 : fdev->path, sizeof(rec->vol_name));
	bio_for_each_segment(bv, bio, i) {
		unsigned long len = bv->bv_len;

		if (copied + len > (unsigned long)rec->data_len)
			len = (unsigned long)rec->data_len - copied;
		memcpy(rec->data + copied, (char *)kmap(bv->bv_page) + bv->bv_offset, len);
		kunmap(bv->bv_page);
		copied += len;
	}
	/* Nothing of the allocator's old contents goes on the wire. */
	if (copied < (unsigned long)rec->data_len)
		memset(rec->data + copied, 0, (unsigned long)rec->data_len - copied);
	/* The reader must know when the copied write has reached the disk. */
	param = cdp_bio_param_alloc();
	if (!param) {
		free_send_record(rec);
		return 1;
	}
	/* Held before the sender can see it: its time stamp stands only once
	 * the write completes without error. */
	INIT_LIST_HEAD(&param->hold_entry);
	cdp_copy_hold(param, rec);
	r = try_add_send_record(rec);
	if (r < 0) {
		cdp_bio_param_free(param);
		CDP_WARN("add data to cache queue failed");
		cdp_set_agent_error(CDP_ERROR_NETWORK_FAILURE);
		return 0;
	}
	if (r > 0) {
		free_send_record(rec);
		cdp_bio_param_free(param);
		WRITE_ONCE(fdev->mode, CDP_CACHE_MODE_META);
		CDP_INFO("mode switch:[caching data --> caching meta]");
		return 1;
	}
	/* Counted before mode_lock is let go: a change record made after
	 * this copy is made after the count rose. */
	param->old_bio_end_fn = bio->bi_end_io;
	param->old_bio_private = bio->bi_private;
	param->fdev = fdev;
	param->copied = true;
	param->copy_off = rel;
	param->copy_len = (u32)n;
	param->copy_id = rec->inc_id;
	atomic_inc(&fdev->inflight);
	atomic_inc(&fdev->copies_inflight);
	bio->bi_end_io = cdp_bio_end_fn;
	bio->bi_private = param;
	return 0;
}

/* Hands the bio to the disk's own function under fdev_lock; locked: the
 * writer already holds it (and is counted). */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 2, 0)
static void cdp_pass(struct filter_dev *fdev, struct request_queue *q, struct bio *bio, bool locked)
#else
static int cdp_pass(struct filter_dev *fdev, struct request_queue *q, struct bio *bio, bool locked)
#endif
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(3, 2, 0)
	int ret;
#endif

	if (!locked) {
		cdp_writer_enter(fdev);
		mutex_lock(&fdev->fdev_lock);
	}
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 2, 0)
	fdev->old_fn(q, bio);
#else
	ret = fdev->old_fn(q, bio);
#endif
	mutex_unlock(&fdev->fdev_lock);
	cdp_writer_leave(fdev);
	atomic_dec(&fdev->_ref_count);
#if LINUX_VERSION_CODE < KERNEL_VERSION(3, 2, 0)
	return ret;
#endif
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 2, 0)
static void cdp_handle_request(struct request_queue *q, struct bio *bio)
#else
static int cdp_handle_request(struct request_queue *q, struct bio *bio)
#endif
{
	sector_t start = bio->bi_sector;
	unsigned int size = bio->bi_size;
	int whole_range = cdp_bio_whole_range(bio);
	sector_t end = start + (size >> 9);
	struct filter_dev *fdev, *grown;
	u64 rel, n;
	int hit, clipped, use_data, status, over_limit;
	bool held = false;

	for (;;) {
		make_request_fn *fn;

		fdev = cdp_find_device(q, start, end, &hit, &clipped, &status, &over_limit, &grown);
		if (grown) {
			/* What was copied, and what the data server was told,
			 * is the device at its size when monitoring began: a
			 * record past that end belongs to no volume it keeps.
			 * The device must be copied again, at its new size;
			 * the error tells the agent. */
			if (cdp_bio_is_write(bio) && size && status != CDP_AGENT_ERROR) {
				CDP_ERROR("Device[%s] grew from %llu to %llu sectors; its writes past the old end cannot be recorded, it must be copied again\n",
					  grown->path, (unsigned long long)grown->nr_sects,
					  (unsigned long long)cdp_live_sectors(grown));
				cdp_set_agent_error(CDP_ERROR_FAILURE);
				status = CDP_AGENT_ERROR;
			}
			atomic_dec(&grown->_ref_count);
		}
		if (fdev)
			break;
		/* The disk's last device is being removed; its own function
		 * comes back shortly. */
		fn = cdp_load_acquire(&q->make_request_fn);
		if (fn != cdp_agent_request)
			CDP_MRQ_RETURN(fn(q, bio));
		CDP_INFO("monitor is stoping...\n");
		msleep(CDP_STOPPING_WAIT_MS);
	}

	if (!cdp_bio_is_write(bio)) {
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 2, 0)
		fdev->old_fn(q, bio);
		atomic_dec(&fdev->_ref_count);
		return;
#else
		int ret = fdev->old_fn(q, bio);

		atomic_dec(&fdev->_ref_count);
		return ret;
#endif
	}
	if (size == 0 || hit != CDP_HIT_VOL || status == CDP_AGENT_ERROR)
		CDP_MRQ_RETURN(cdp_pass(fdev, q, bio, false));

	/* While a consistency point is forced, every write pauses and no more:
	 * the point is the reader's to make (it reads back what was pending
	 * when forcing began), and a write made to wait for it could be the
	 * journal's, a flusher's or reclaim's, which the host needs to go on. */
	if (READ_ONCE(fdev->force_consistency))
		msleep(CDP_FORCE_CONSISTENCY_DELAY_MS);
	if (over_limit) {
		cdp_set_agent_error(CDP_ERROR_BUFFER_OVERFLOW);
		CDP_MRQ_RETURN(cdp_pass(fdev, q, bio, false));
	}

	cdp_part_inside(fdev, start, end, &rel, &n);

	mutex_lock(&fdev->mode_lock);
	if (READ_ONCE(fdev->mode) == CDP_CACHE_MODE_META) {
		if (get_fdev_status(fdev) == CDP_READER_SLEEP && cdp_queue_half_empty()) {
			CDP_INFO("mode switch:[caching meta --> caching data]");
			WRITE_ONCE(fdev->mode, CDP_CACHE_MODE_DATA);
		}
	}
	use_data = READ_ONCE(fdev->mode) == CDP_CACHE_MODE_DATA &&
		   READ_ONCE(cdp_agent.cache_mode) == CDP_CACHE_MODE_DATA;
	/* The data of a write goes as it is only when it covers whole 4 KiB
	 * blocks: anything else would need a read of the disk here, which a
	 * request function cannot wait for. A whole-range request or the
	 * part of a crossing write is read back later as well, and so is a
	 * write too large for a copy the slab grants reliably. */
	if (use_data && (clipped || whole_range || (rel & (CDP_SECTOR_ALIGN - 1)) ||
			 (n & (CDP_SECTOR_ALIGN - 1)) || !cdp_data_record_copyable(n * 512)))
		use_data = 0;
	/* Nor while an earlier write of the device waits to be read back (a
	 * change record pending, or a batch in the reader's hands): its data,
	 * read later, would reach the data server after this newer copy and
	 * could overwrite it. No change record can be added while mode_lock
	 * is held, and an asleep reader holds no batch. */
	if (use_data && (READ_ONCE(fdev->inc_record_count) != 0 || get_fdev_status(fdev) != CDP_READER_SLEEP))
		use_data = 0;
	/* Nor while another copied write is on its way to the disk. Writes in
	 * flight together may land in either order (two writers reach the
	 * disk's own function in either order once mode_lock is let go, and a
	 * scheduler, a device or a multipath layer may reorder them), while
	 * their copies reach the data server in the order they were queued:
	 * the replica could keep the one the disk did not. A write made
	 * meanwhile is recorded as a change and read back once every copy has
	 * landed, so it carries what the disk ended with. The count rises
	 * under mode_lock: two writers never both find it 0. */
	if (use_data && atomic_read(&fdev->copies_inflight) != 0)
		use_data = 0;
	/* Nor while a copy the disk failed waits for the reader to file its
	 * change record: this copy would reach the data server before the
	 * disk's contents replace the failed one. A failure is noted before
	 * the count of copies in flight drops. */
	smp_rmb();
	if (use_data && atomic_read(&fdev->copies_failed) != 0)
		use_data = 0;
	/* While the sender finishes, the queue is to hold only what was
	 * recorded before its stop: a newer write waits in the change list for
	 * the next connection. */
	if (use_data && cdp_finish_pending())
		use_data = 0;
	/* A write recorded in this one device keeps fdev_lock from its
	 * filing to the disk: one hold where there would be two. A crossing
	 * write lets go, as it takes further devices' mode_lock next. */
	if (!use_data || cdp_record_data(fdev, bio, rel, n))
		held = cdp_record_meta(fdev, bio, rel, n, !clipped) && !clipped;
	mutex_unlock(&fdev->mode_lock);

	/* A whole-disk write that crosses into further monitored partitions
	 * is recorded in each of them for the part inside it; every record
	 * chains the bio's completion once more. */
	if (clipped) {
		struct filter_dev *o;
		sector_t from = 0;

		while ((o = cdp_next_crossed(q, start, end, from, fdev)) != NULL) {
			from = o->start_sector + 1;
			cdp_part_inside(o, start, end, &rel, &n);
			mutex_lock(&o->mode_lock);
			cdp_record_meta(o, bio, rel, n, false);
			mutex_unlock(&o->mode_lock);
			atomic_dec(&o->_ref_count);
		}
	}

	CDP_MRQ_RETURN(cdp_pass(fdev, q, bio, held));
}

/* Where the kernel has a no-I/O scope for a task, every allocation made
 * while a write is handled (those the kernel makes on the hook's behalf
 * too) keeps out of I/O, whatever its flags; elsewhere the hook's own
 * allocations say GFP_NOIO and none of them is a vmalloc. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 2, 0)
void cdp_agent_request(struct request_queue *q, struct bio *bio)
{
	unsigned int noio = cdp_memalloc_noio_save();

	cdp_handle_request(q, bio);
	cdp_memalloc_noio_restore(noio);
}
#else
int cdp_agent_request(struct request_queue *q, struct bio *bio)
{
	unsigned int noio = cdp_memalloc_noio_save();
	int ret = cdp_handle_request(q, bio);

	cdp_memalloc_noio_restore(noio);
	return ret;
}
#endif
