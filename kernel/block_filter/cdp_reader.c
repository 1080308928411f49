/*
 * quellmod: one reader thread per monitored device. It takes the oldest
 * change record whose write has completed, merges contiguous successors into
 * one read of at most 512 sectors, reads those sectors back from the device
 * and queues them as a data record, marking the records at which the data
 * sent so far is consistent.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/kthread.h>
#include <linux/delay.h>
#include <linux/jiffies.h>

#include "quellmod.h"

#define CDP_READER_WAIT_JIFFIES 2000
#define CDP_READER_IDLE_MS 1000
#define CDP_READER_BACKOFF_MS 100
#define CDP_WRITERS_STUCK_US 1000000ULL
#define CDP_SETTLE_RECORDS 819200
#define CDP_SETTLE_GROWTH 10
/* Longest the settle rule holds the reader back after a batch left. */
#define CDP_SETTLE_MAX_HOLD_MS 1000
#define CDP_MERGE_MAX 512
#define CDP_READER_PERIOD_US 60000000ULL
/* How often the reader says it still waits for copied writes to reach the
 * disk. */
#define CDP_COPIES_LOG_MS 30000

/* The settle rule: while the change list grows fast (by more than 10
 * records since the last look) and is not yet huge, the reader waits for
 * the burst to settle, so that contiguous records merge and a consistency
 * point falls after the burst rather than inside it. A steady rate of more
 * than about 100 writes a second never settles, and the data server would
 * get nothing until the list is huge: so the rule holds the reader back for
 * at most a second after its last batch left. Times in jiffies. */
bool cdp_settle_holds(u32 count, u32 last_seen, unsigned long now, unsigned long last_batch)
{
	if (count > CDP_SETTLE_RECORDS || (s32)(count - last_seen) <= CDP_SETTLE_GROWTH)
		return false;
	return time_before(now, last_batch + msecs_to_jiffies(CDP_SETTLE_MAX_HOLD_MS));
}

static int cdp_reader_stopping(void *arg)
{
	struct filter_dev *fdev = arg;

	return get_fdev_status(fdev) == CDP_READER_ERROR || kthread_should_stop();
}

/* Sleeps ms, or less when the device is being removed (kthread_stop wakes
 * the thread). Not on read_event: every write wakes that, and a pausing
 * reader would be woken once per write for nothing. */
static void cdp_reader_pause(struct filter_dev *fdev, unsigned int ms)
{
	if (!cdp_reader_stopping(fdev))
		schedule_timeout_interruptible(msecs_to_jiffies(ms));
}

/* Waits until no copied write of the device is on its way to the disk, for
 * as long as it takes: a disk may hold writes far longer than any bound one
 * could pick (SCSI time-outs and their escalation, a multipath device
 * queueing while no path is up, an iSCSI session being replaced) without
 * losing them, and giving up would mean copying the whole device again.
 * Says so every 30 s. Gives false only when the device is being removed. */
static bool cdp_wait_copies(struct filter_dev *fdev)
{
	unsigned long since = jiffies, next_log = since + msecs_to_jiffies(CDP_COPIES_LOG_MS);
	int left;

	while ((left = atomic_read(&fdev->copies_inflight)) > 0) {
		if (cdp_reader_stopping(fdev))
			return false;
		if (time_after_eq(jiffies, next_log)) {
			CDP_WARN("[cdp_reader] %d copied writes of dev[%s] not completed after %u s, still waiting for them before reading changes back\n",
				 left, fdev->path, jiffies_to_msecs(jiffies - since) / 1000);
			next_log += msecs_to_jiffies(CDP_COPIES_LOG_MS);
		}
		wait_event_interruptible_timeout(fdev->read_event,
						 atomic_read(&fdev->copies_inflight) == 0 || cdp_reader_stopping(fdev),
						 msecs_to_jiffies(CDP_READER_BACKOFF_MS));
	}
	return true;
}

static u64 cdp_last_issued_id(void)
{
	return (u64)atomic64_read(&inc_id);
}

/* Frees the records at the head of a list in id order up to id. */
static void cdp_free_records_upto(struct list_head *head, s64 *count, u64 id)
{
	while (!list_empty(head)) {
		struct _inc_record *rec = list_first_entry(head, struct _inc_record, record_entry);

		if (rec->inc_id > id)
			break;
		list_del(&rec->record_entry);
		(*count)--;
		cdp_inc_record_free(rec);
	}
}

/* The inconsistent list is in id order (whole conflict lists, each in the
 * order its records were made, join it at its tail, the newest last): the
 * records settled by taking id are at its head. Their records were taken:
 * they mark no block (their records' own counts covered them while
 * pending). */
void find_and_del_inconsistent_record(struct filter_dev *fdev, u64 id)
{
	cdp_free_records_upto(&fdev->inconsistent_record_list, &fdev->inconsistent_record_count, id);
}

/* The cut: every conflict record of a pending record becomes outstanding,
 * until its record is taken. One splice, whatever their number. */
static void cdp_cut(struct filter_dev *fdev)
{
	fdev->inconsistent_record_count += fdev->conflict_record_count;
	fdev->conflict_record_count = 0;
	list_splice_tail_init(&fdev->conflict_record_list, &fdev->inconsistent_record_list);
}

/* A write filed as a duplicate has no record of its own: the record it
 * overlaps carries its data, so that record is read back only once the
 * duplicate has reached the disk too. */
static bool cdp_dedup_in_flight(struct filter_dev *fdev, const struct _inc_record *rec)
{
	struct _inc_record *d;

	list_for_each_entry(d, &fdev->dedup_record_list, record_entry) {
		if (cdp_load_acquire(&d->write_end_flag))
			continue;
		if (d->sector_offset < rec->sector_offset + rec->sector_len &&
		    rec->sector_offset < d->sector_offset + d->sector_len)
			return true;
	}
	return false;
}

/* Takes rec off the change list and its bucket. */
static void cdp_unlist_change(struct filter_dev *fdev, struct _inc_record *rec)
{
	list_del(&rec->record_entry);
	list_del(&rec->same_entry);
	WRITE_ONCE(fdev->inc_record_count, fdev->inc_record_count - 1);
	if (!rec->inc_id)
		fdev->unnumbered_records--;
	if (fdev->hold_records > 0)
		fdev->hold_records--;
	cdp_bitmap_clear(fdev, rec->sector_offset, rec->sector_len);
}

/* While a point is forced, takes with rec the newer pending records whose
 * sectors rec's read covers and whose writes have completed: one read of
 * the disk brings what each of them wrote (or what a later write made of
 * it). Under a backlog of writes to the same blocks over and over, the
 * backlog is then read back a block at a time, not a record at a time, and
 * the forced point comes once what was pending is read back, not after as
 * many reads as there were writes. Such a record was made over
 * sectors rec still covered, so it has a conflict record; its write is in
 * the data sent before the records older than it are, so the batch cuts
 * (cdp_batch_consistent), and no point comes until every record pending up
 * to it has been taken in order. Records without an id are left to their
 * turn: a batch of them is a point only once the list is empty. Nothing is
 * folded while a failed copy's hold lasts: the hold counts the records
 * pending when the failure was filed, and a folded newer record would use
 * it up before those are taken. */
static void cdp_take_same_range(struct filter_dev *fdev, struct _inc_record *rec)
{
	struct list_head *bucket = &fdev->same_range[(rec->sector_offset / CDP_SECTOR_ALIGN) % CDP_SAME_RANGE_BUCKETS];
	struct _inc_record *d, *n;
	bool took = false;

	if (!rec->inc_id || !fdev->force_consistency || fdev->hold_records > 0)
		return;
	list_for_each_entry_safe(d, n, bucket, same_entry) {
		if (d->sector_offset != rec->sector_offset || d->sector_len > rec->sector_len || !d->inc_id ||
		    !cdp_load_acquire(&d->write_end_flag) || cdp_finish_holds_back(d->inc_id) ||
		    cdp_dedup_in_flight(fdev, d))
			continue;
		cdp_unlist_change(fdev, d);
		cdp_inc_record_free(d);
		took = true;
	}
	if (took)
		cdp_cut(fdev);
}

static void cdp_free_conflicts_upto(struct filter_dev *fdev, u64 id)
{
	cdp_free_records_upto(&fdev->conflict_record_list, &fdev->conflict_record_count, id);
}

struct _inc_record *get_dev_inc_record(struct filter_dev *fdev)
{
	struct _inc_record *rec;

	if (list_empty(&fdev->inc_record_list)) {
		find_and_del_inconsistent_record(fdev, cdp_last_issued_id());
		return NULL;
	}
	rec = list_first_entry(&fdev->inc_record_list, struct _inc_record, record_entry);
	if (!cdp_load_acquire(&rec->write_end_flag) || cdp_dedup_in_flight(fdev, rec))
		return NULL;
	cdp_unlist_change(fdev, rec);
	find_and_del_inconsistent_record(fdev, rec->inc_id);
	/* Its conflict record, if it has one, and any of records taken with
	 * an older one: the conflict list is in the order the records were
	 * made. */
	if (rec->inc_id)
		cdp_free_conflicts_upto(fdev, rec->inc_id);
	cdp_take_same_range(fdev, rec);
	if (list_empty(&fdev->inc_record_list)) {
		find_and_del_inconsistent_record(fdev, cdp_last_issued_id());
		/* None pending: no conflict record belongs to a pending one. */
		cdp_free_conflicts_upto(fdev, ~0ULL);
		cdp_bitmap_unstick(fdev);
	}
	return rec;
}

/* Writers are slowed while a point is forced, never stopped: if they still
 * write faster than the reader reads back, the point comes later. Said once
 * a forcing, when it has lasted a minute. Called with fdev_lock held. */
static void cdp_tell_late_point(struct filter_dev *fdev)
{
	unsigned long forced = jiffies - fdev->force_since_jiffies;

	if (!fdev->force_consistency || fdev->force_late_told ||
	    forced < msecs_to_jiffies(CDP_READER_PERIOD_US / 1000))
		return;
	fdev->force_late_told = true;
	CDP_WARN("[cdp_reader] dev[%s]: no consistency point %u s after its writers were slowed for one, %lld change records pending: the writes outrun the read-back, changes go on streaming\n",
		 fdev->path, jiffies_to_msecs(forced) / 1000, (long long)fdev->inc_record_count);
}

/* Clears what is left of a map with stuck counts, a piece at a time, while
 * no change record is pending. */
static void cdp_unstick_while_idle(struct filter_dev *fdev)
{
	bool more = true;

	while (more && !cdp_reader_stopping(fdev)) {
		mutex_lock(&fdev->fdev_lock);
		more = cdp_bitmap_unstick(fdev);
		mutex_unlock(&fdev->fdev_lock);
		cond_resched();
	}
}

static void cdp_free_completed_dedup(struct filter_dev *fdev)
{
	struct _inc_record *rec, *n;

	mutex_lock(&fdev->fdev_lock);
	list_for_each_entry_safe(rec, n, &fdev->dedup_record_list, record_entry) {
		if (cdp_load_acquire(&rec->write_end_flag)) {
			list_del(&rec->record_entry);
			cdp_inc_record_free(rec);
		}
	}
	mutex_unlock(&fdev->fdev_lock);
}

static bool cdp_writers_stuck(struct filter_dev *fdev, u64 now)
{
	struct dev_writer_wait_info *w = &fdev->wait_info;
	unsigned long flags;
	bool stuck;

	spin_lock_irqsave(&w->wait_lock, flags);
	stuck = w->writer_count > 0 && w->wait_start_time && w->wait_start_time + CDP_WRITERS_STUCK_US < now;
	spin_unlock_irqrestore(&w->wait_lock, flags);
	return stuck;
}

/* Decides whether the batch of sectors [off, off + len), whose change
 * records were just taken, leaves the data sent so far a state the disk
 * passed through.
 *
 * Records are taken oldest first, so a record still pending after the
 * batch's were taken is newer than they are. If one covers a block the
 * batch reads, its write may already be on the disk: the data server gets
 * that write in part. Such a record was made over a block an older pending
 * one covered, so it has a conflict record (one with an id: a batch of
 * records without one is a consistency point only once the change list is
 * empty). The batch then cuts: every conflict record pending moves to the
 * inconsistent list, and no batch is a consistency point until each of
 * their records is taken, that is, until what was pending at the cut is
 * read back. A block stays marked while any pending record covers it (a
 * count that sticks at its top counts as covered), so the look costs one
 * byte per 4 KiB block read and the move is one splice: never a walk of the
 * records, so the point comes as fast as the reader reads back what was
 * pending at the cut, while writes made meanwhile that keep off what it
 * reads do not hold it back. */
static bool cdp_batch_consistent(struct filter_dev *fdev, u64 id, u64 off, u32 len)
{
	u64 covered = 0;
	bool stuck;

	cdp_bitmap_look(fdev, off, len, &covered, &stuck);
	if (covered || !fdev->inc_record_bitmap)
		cdp_cut(fdev);
	if (fdev->hold_records > 0)
		return false;
	if (!id)
		return list_empty(&fdev->inc_record_list);
	/* Records without an id come before those with one, but for the
	 * record of a failed copy (filed first) and those made once a task
	 * ended: one of them pending after a batch with an id has no conflict
	 * record to cut with, whatever it covers. */
	if (fdev->unnumbered_records > 0)
		return false;
	return list_empty(&fdev->inconsistent_record_list);
}

/* Files a change record over each copied write the disk failed, so that
 * what the disk holds replaces the copy the data server already has. The
 * record goes to the head of the change list: every record there was made
 * after the copy (none is copied while one is pending), and a record is
 * filed only once no copy is in flight, before anything more is read back.
 * No batch is a consistency point until every record pending now is taken:
 * the replica holds the failed copy until then, and records made while it
 * was in flight met no mark of its sectors. Runs without fdev_lock; false
 * when no memory was left (the error is set). */
static bool cdp_file_failed_copies(struct filter_dev *fdev)
{
	while (atomic_read(&fdev->copies_failed) > 0) {
		struct cdp_bio_end_param *p = NULL;
		struct _inc_record *rec = cdp_inc_record_alloc();
		unsigned long flags;

		if (!rec) {
			CDP_ERROR("[cdp_reader] no memory for the change record of a failed copied write of dev[%s]\n",
				  fdev->path);
			cdp_set_agent_error(CDP_ERROR_NO_MEMORY);
			return false;
		}
		/* mode_lock: a writer deciding whether to copy sees either the
		 * failure still noted or the record listed. */
		mutex_lock(&fdev->mode_lock);
		mutex_lock(&fdev->fdev_lock);
		spin_lock_irqsave(&fdev->failed_lock, flags);
		if (!list_empty(&fdev->failed_copies)) {
			p = list_first_entry(&fdev->failed_copies, struct cdp_bio_end_param, failed_entry);
			list_del(&p->failed_entry);
		}
		spin_unlock_irqrestore(&fdev->failed_lock, flags);
		if (p) {
			rec->inc_id = p->copy_id;
			rec->sector_offset = p->copy_off;
			rec->sector_len = p->copy_len;
			rec->write_end_flag = 1;
			cdp_bitmap_mark(fdev, rec->sector_offset, rec->sector_len);
			cdp_list_change(fdev, rec, true);
			fdev->hold_records = fdev->inc_record_count;
			atomic_dec(&fdev->copies_failed);
		}
		mutex_unlock(&fdev->fdev_lock);
		mutex_unlock(&fdev->mode_lock);
		if (!p) {
			cdp_inc_record_free(rec);
			break;
		}
		CDP_WARN("[cdp_reader] copied write of dev[%s] at sector %llu (%u sectors) failed at the disk, its sectors are read back\n",
			 fdev->path, (unsigned long long)p->copy_off, p->copy_len);
		cdp_bio_param_free(p);
	}
	return true;
}

/* While a finish is pending, the oldest change record was made after its
 * moment: it waits for the next connection. Called with fdev_lock held. */
static bool cdp_first_held_back(struct filter_dev *fdev)
{
	struct _inc_record *first;

	if (list_empty(&fdev->inc_record_list))
		return false;
	first = list_first_entry(&fdev->inc_record_list, struct _inc_record, record_entry);
	return cdp_finish_holds_back(first->inc_id);
}

int cdp_dev_read_thread(void *data)
{
	struct filter_dev *fdev = data;
	const char *name = strrchr(fdev->path, '/');
	u32 last_seen = 0;
	unsigned long last_batch = jiffies;
	char *buf = NULL;
	s64 left_records;
	u64 bitmap_len;

	atomic_inc(&fdev->_ref_count);
	CDP_INFO("Reader for dev[%s] start.\n", fdev->path);
	name = name ? name + 1 : fdev->path;
	set_fdev_status(fdev, CDP_READER_RUNNING);

	while (!cdp_reader_stopping(fdev)) {
		struct cdp_data_record *rec;
		struct _inc_record *r;
		u64 off, id, stamp, now = cdp_now_us();
		u32 len, count;
		bool consistent, finishing;

		if (READ_ONCE(fdev->inc_record_count) == 0) {
			if (READ_ONCE(fdev->unsticking))
				cdp_unstick_while_idle(fdev);
			set_fdev_status(fdev, CDP_READER_SLEEP);
			wait_event_interruptible_timeout(fdev->read_event,
							 READ_ONCE(fdev->inc_record_count) > 0 ||
								 atomic_read(&fdev->copies_failed) > 0 ||
								 cdp_reader_stopping(fdev),
							 CDP_READER_WAIT_JIFFIES);
			set_fdev_status(fdev, CDP_READER_RUNNING);
			if (cdp_reader_stopping(fdev))
				break;
		}
		if (atomic_read(&fdev->copies_failed) > 0 && atomic_read(&fdev->copies_inflight) == 0 &&
		    !cdp_file_failed_copies(fdev))
			break;
		if (now - fdev->last_stat_time > CDP_READER_PERIOD_US) {
			mutex_lock(&fdev->fdev_lock);
			CDP_INFO("[cdp_reader]->{dev:%s, inc:%lld, conflict:%lld, inconsistent:%lld, dedup:%lld, bitmap_size:%llu}\n",
				 fdev->path, (long long)fdev->inc_record_count, (long long)fdev->conflict_record_count,
				 (long long)fdev->inconsistent_record_count, (long long)fdev->dedup_inc_record_count,
				 (unsigned long long)fdev->inc_record_bitmap_len);
			mutex_unlock(&fdev->fdev_lock);
			fdev->last_stat_time = now;
		}
		cdp_free_completed_dedup(fdev);

		if (READ_ONCE(fdev->inc_record_count) == 0 || !cdp_sender_is(CDP_SENDER_TRANSFERING)) {
			cdp_reader_pause(fdev, CDP_READER_IDLE_MS);
			continue;
		}
		/* A finish waits for what was recorded before its stop: the
		 * gates that hold the reader back for the writers' sake would
		 * make it wait as long as the writes go on. */
		finishing = cdp_finish_pending();
		if (!finishing && cdp_writers_stuck(fdev, now)) {
			cdp_reader_pause(fdev, CDP_READER_BACKOFF_MS);
			continue;
		}

		/* Nothing is allocated under fdev_lock: writers to the disk
		 * wait for it, and an allocation that may start I/O could
		 * write to that disk and wait for itself. The read buffer
		 * takes the largest batch and is kept. */
		if (!buf) {
			buf = vmalloc(CDP_MERGE_MAX * 512);
			if (!buf) {
				CDP_ERROR("[cdp_reader] vmalloc for data error, len:%d\n", CDP_MERGE_MAX * 512);
				cdp_set_agent_error(CDP_ERROR_READ_FAILED);
				break;
			}
		}

		mutex_lock(&fdev->fdev_lock);
		/* A write copied before the pending change records may still be
		 * on its way to the disk: read back before it lands, their
		 * sectors would reach the data server after the copy with data
		 * older than the disk's. Every change record was listed under
		 * fdev_lock after the copies made before it were counted, and
		 * none is copied while one is pending, so the count only falls. */
		if (atomic_read(&fdev->copies_inflight) > 0) {
			mutex_unlock(&fdev->fdev_lock);
			if (!cdp_wait_copies(fdev))
				break;
			continue;
		}
		/* One of them failed at the disk: its record comes first. */
		if (atomic_read(&fdev->copies_failed) > 0) {
			mutex_unlock(&fdev->fdev_lock);
			continue;
		}
		count = (u32)fdev->inc_record_count;
		if (!finishing && cdp_settle_holds(count, last_seen, jiffies, last_batch)) {
			last_seen = count;
			mutex_unlock(&fdev->fdev_lock);
			cdp_reader_pause(fdev, CDP_READER_BACKOFF_MS);
			continue;
		}
		last_seen = count;
		r = cdp_first_held_back(fdev) ? NULL : get_dev_inc_record(fdev);
		if (!r) {
			mutex_unlock(&fdev->fdev_lock);
			cdp_reader_pause(fdev, CDP_READER_IDLE_MS);
			continue;
		}
		WRITE_ONCE(fdev->batch_in_hand, 1);
		off = r->sector_offset;
		len = r->sector_len;
		id = r->inc_id;
		cdp_inc_record_free(r);

		if (len < CDP_MERGE_MAX) {
			while (!list_empty(&fdev->inc_record_list)) {
				struct _inc_record *nx =
					list_first_entry(&fdev->inc_record_list, struct _inc_record, record_entry);

				if (nx->sector_offset != off + len || len + nx->sector_len > CDP_MERGE_MAX ||
				    cdp_finish_holds_back(nx->inc_id))
					break;
				r = get_dev_inc_record(fdev);
				if (!r)
					break;
				len += r->sector_len;
				id = r->inc_id;
				cdp_inc_record_free(r);
				if (len >= CDP_MERGE_MAX)
					break;
			}
		}

		consistent = cdp_batch_consistent(fdev, id, off, len);
		cdp_sender_count_batch(consistent);

		if (consistent) {
			stamp = now;
			fdev->last_consistent_time = now;
			fdev->last_consistent_jiffies = jiffies;
			WRITE_ONCE(fdev->force_consistency, false);
		} else {
			stamp = 0;
			/* Before the device's first point the minute has long
			 * passed, as it has for a time of 0. */
			if (!fdev->force_consistency &&
			    (!fdev->last_consistent_time ||
			     time_after(jiffies, fdev->last_consistent_jiffies +
							 msecs_to_jiffies(CDP_READER_PERIOD_US / 1000)))) {
				fdev->force_since_jiffies = jiffies;
				fdev->force_late_told = false;
				WRITE_ONCE(fdev->force_consistency, true);
			}
			cdp_tell_late_point(fdev);
		}
		memset(buf, 0, (size_t)len * 512);
		if (!cdp_dmio(buf, off, len, fdev)) {
			mutex_unlock(&fdev->fdev_lock);
			CDP_ERROR("[cdp_reader]read data error\n");
			cdp_set_agent_error(CDP_ERROR_READ_FAILED);
			break;
		}
		mutex_unlock(&fdev->fdev_lock);

		rec = vzalloc(320 + (unsigned long)len * 512);
		if (!rec) {
			CDP_ERROR("[cdp_reader] vmalloc form data_record error,len:%llu\n",
				  320 + (unsigned long long)len * 512);
			cdp_set_agent_error(CDP_ERROR_READ_FAILED);
			break;
		}
		rec->offset = off * 512;
		rec->data_len = (s32)(len * 512);
		rec->inc_id = id;
		rec->time_stamp = stamp;
		strlcpy(rec->vol_name, name, sizeof(rec->vol_name));
		memcpy(rec->data, buf, (size_t)rec->data_len);
		/* A refused record is freed there; removal ends the wait. */
		add_send_record_until(rec, cdp_reader_stopping, fdev);
		cdp_store_release(&fdev->batch_in_hand, 0);
		last_batch = jiffies;
	}
	cdp_store_release(&fdev->batch_in_hand, 0);

	vfree(buf);
	/* Writers still in the hook may be growing the bitmap. */
	mutex_lock(&fdev->fdev_lock);
	left_records = fdev->inc_record_count;
	bitmap_len = fdev->inc_record_bitmap_len;
	mutex_unlock(&fdev->fdev_lock);
	CDP_INFO("Reader for dev[%s] exit,stat[inc_record_count:%lld, bitmap_len:%llu].\n", fdev->path,
		 (long long)left_records, (unsigned long long)bitmap_len);
	atomic_dec(&fdev->_ref_count);
	/* Removal stops this thread; until then it stays, so that the stop
	 * always finds it. */
	while (!kthread_should_stop())
		wait_event_interruptible_timeout(fdev->read_event, kthread_should_stop(), CDP_READER_WAIT_JIFFIES);
	return 0;
}
