/*
 * quellmod: monitored devices. Each one has its opened block device, the
 * disk's own request function (replaced once per disk by the write hook),
 * a dirty-sector bitmap, four record lists and a reader thread.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/kthread.h>
#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/fs.h>
#include <linux/err.h>

#include "quellmod.h"

static const char cdp_holder[] = "I belong to quellmod";

/* Woken whenever a hooked bio of any device has completed. */
static DECLARE_WAIT_QUEUE_HEAD(cdp_inflight_event);

#define CDP_BUSY_WAIT_MS 500

int get_fdev_status(struct filter_dev *fdev)
{
	return READ_ONCE(fdev->status);
}

/* Never overwrites the stop request. */
void set_fdev_status(struct filter_dev *fdev, int status)
{
	int cur = READ_ONCE(fdev->status);

	while (cur != CDP_READER_ERROR) {
		int seen = cmpxchg(&fdev->status, cur, status);

		if (seen == cur)
			break;
		cur = seen;
	}
}

static struct block_device *cdp_open_device(const char *path)
{
	struct block_device *bdev;

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 38)
	/* Not exclusive: the holder text would only matter with FMODE_EXCL,
	 * which a mounted file system refuses. */
	bdev = blkdev_get_by_path(path, FMODE_READ | FMODE_WRITE, (void *)cdp_holder);
#else
	(void)cdp_holder;
	bdev = lookup_bdev(path);
	if (!IS_ERR(bdev)) {
		int err = blkdev_get(bdev, FMODE_READ | FMODE_WRITE);

		if (err) {
			CDP_WARN("blkdev_get:open quellmod block device failed,err=%d\n", err);
			bdev = ERR_PTR(err);
		}
	}
#endif
	return bdev;
}

static struct request_queue *cdp_queue_of(struct filter_dev *fdev)
{
	return bdev_get_queue(fdev->cdp_bd);
}

int cdp_add_filter(struct monitor_start_msg *msg)
{
	struct filter_dev *fdev, *other;
	struct request_queue *q;
	struct task_struct *t;
	char path[sizeof(msg->path)];
	int ret, n, first;

	/* A path cut to its field could name another device. */
	if (strnlen(msg->path, sizeof(msg->path)) >= sizeof(msg->path)) {
		CDP_WARN("device path is not terminated within %zu bytes\n", sizeof(msg->path));
		return CDP_ERROR_OPEN_DEV_FAILED;
	}
	strlcpy(path, msg->path, sizeof(path));

	stop_filter_bypath(path);

	fdev = kzalloc(sizeof(*fdev), GFP_KERNEL);
	if (!fdev) {
		CDP_ERROR("kmalloc memory for filter dev struct failed\n");
		ret = CDP_ERROR_INIT_FILTER_FAILED;
		goto fail;
	}
	fdev->cdp_bd = cdp_open_device(path);
	if (IS_ERR(fdev->cdp_bd)) {
		CDP_WARN("open quellmod block device failed\n");
		fdev->cdp_bd = NULL;
		ret = CDP_ERROR_OPEN_DEV_FAILED;
		goto fail;
	}
	q = cdp_queue_of(fdev);
	if (!q) {
		CDP_WARN("the request queue of dev %s is NULL\n", path);
		ret = CDP_ERROR_OPEN_DEV_FAILED;
		goto fail;
	}
	if (fdev->cdp_bd->bd_contains == fdev->cdp_bd) {
		fdev->start_sector = 0;
		fdev->nr_sects = get_capacity(fdev->cdp_bd->bd_disk);
	} else {
		fdev->start_sector = fdev->cdp_bd->bd_part->start_sect;
		fdev->nr_sects = fdev->cdp_bd->bd_part->nr_sects;
	}
	fdev->cdp_io_client = cdp_dm_io_client_create();
	if (IS_ERR(fdev->cdp_io_client)) {
		fdev->cdp_io_client = NULL;
		ret = CDP_ERROR_INIT_FILTER_FAILED;
		goto fail;
	}

	/* The whole device's bitmap, here in the command's context: the write
	 * hook allocates nothing it would have to vmalloc. */
	fdev->inc_record_bitmap_len = (u64)fdev->nr_sects / 8 + 1;
	fdev->inc_record_bitmap = vzalloc((unsigned long)fdev->inc_record_bitmap_len);
	if (!fdev->inc_record_bitmap) {
		CDP_ERROR("vmalloc of %llu bytes for the bitmap of dev[%s] failed\n",
			  (unsigned long long)fdev->inc_record_bitmap_len, path);
		ret = CDP_ERROR_INIT_FILTER_FAILED;
		goto fail;
	}

	fdev->same_range = vmalloc(CDP_SAME_RANGE_BUCKETS * sizeof(*fdev->same_range));
	if (!fdev->same_range) {
		CDP_ERROR("vmalloc of the record index of dev[%s] failed\n", path);
		ret = CDP_ERROR_INIT_FILTER_FAILED;
		goto fail;
	}
	for (n = 0; n < CDP_SAME_RANGE_BUCKETS; n++)
		INIT_LIST_HEAD(&fdev->same_range[n]);
	INIT_LIST_HEAD(&fdev->inc_record_list);
	INIT_LIST_HEAD(&fdev->conflict_record_list);
	INIT_LIST_HEAD(&fdev->inconsistent_record_list);
	INIT_LIST_HEAD(&fdev->dedup_record_list);
	mutex_init(&fdev->mode_lock);
	mutex_init(&fdev->fdev_lock);
	init_waitqueue_head(&fdev->read_event);
	spin_lock_init(&fdev->wait_info.wait_lock);
	fdev->status = CDP_READER_INIT;
	fdev->mode = CDP_CACHE_MODE_DATA;
	strlcpy(fdev->path, path, sizeof(fdev->path));
	atomic_set(&fdev->_ref_count, 0);
	atomic_set(&fdev->inflight, 0);
	atomic_set(&fdev->copies_inflight, 0);
	spin_lock_init(&fdev->failed_lock);
	INIT_LIST_HEAD(&fdev->failed_copies);
	atomic_set(&fdev->copies_failed, 0);

	spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	n = cdp_agent.filter_dev_count;
	spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	t = kthread_create(cdp_dev_read_thread, fdev, "cdp_reader_%d", n);
	if (IS_ERR(t)) {
		CDP_ERROR("Create read thread for dev[%s] failed.", path);
		ret = CDP_ERROR_INIT_FILTER_FAILED;
		goto fail;
	}
	fdev->read_thread = t;
	wake_up_process(t);

	/* A new task begins before the hook is in place, so the first write
	 * it sees already finds the module running. */
	spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	first = cdp_agent.filter_dev_count == 0;
	spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	if (first)
		cdp_task_begin();

	/* The device joins the list before the disk is hooked: a write never
	 * finds the hook without finding its device. */
	spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	fdev->old_fn = NULL;
	list_for_each_entry(other, &cdp_agent.filter_dev_head, filter_entry) {
		if (cdp_queue_of(other) == q) {
			fdev->old_fn = other->old_fn;
			break;
		}
	}
	list_add_tail(&fdev->filter_entry, &cdp_agent.filter_dev_head);
	n = ++cdp_agent.filter_dev_count;
	cdp_agent.dev_list_gen++;
	if (!fdev->old_fn) {
		fdev->old_fn = cdp_load_acquire(&q->make_request_fn);
		cdp_store_release(&q->make_request_fn, cdp_agent_request);
	}
	spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);

	CDP_DEBUG("-------------->fdev count:%d\n", n);
	return 0;

fail:
	CDP_ERROR("cdp_start_filter: fdev is null\n");
	if (fdev) {
		if (fdev->cdp_io_client)
			dm_io_client_destroy(fdev->cdp_io_client);
		if (fdev->cdp_bd)
			blkdev_put(fdev->cdp_bd, FMODE_READ | FMODE_WRITE);
		vfree(fdev->inc_record_bitmap);
		vfree(fdev->same_range);
		kfree(fdev);
	}
	return ret;
}

/* Called with cdp_monitor_lock held. */
static bool cdp_last_on_queue_locked(struct request_queue *q, const char *path)
{
	struct filter_dev *fdev;

	list_for_each_entry(fdev, &cdp_agent.filter_dev_head, filter_entry) {
		if (cdp_queue_of(fdev) == q && strcmp(fdev->path, path) != 0)
			return false;
	}
	return true;
}

bool check_if_last_part_for_same_disk(struct request_queue *q, const char *path)
{
	bool last;

	spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	last = cdp_last_on_queue_locked(q, path);
	spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	return last;
}

/* Takes the device out of the list; called with cdp_monitor_lock held. The
 * disk's own function comes back within the same hold that takes its last
 * device out, the mirror of the install: a write never finds the hook
 * without a device, so none waits inside the hook for it to go, where an
 * unload could leave it sleeping in code about to be freed. */
static void cdp_unlink_filter_locked(struct filter_dev *fdev)
{
	struct request_queue *q = cdp_queue_of(fdev);

	if (cdp_last_on_queue_locked(q, fdev->path))
		cdp_store_release(&q->make_request_fn, fdev->old_fn);
	list_del(&fdev->filter_entry);
	cdp_agent.filter_dev_count--;
	cdp_agent.dev_list_gen++;
}

static void cdp_free_record_list(struct filter_dev *fdev, struct list_head *head)
{
	struct _inc_record *rec;

	mutex_lock(&fdev->fdev_lock);
	while (!list_empty(head)) {
		rec = list_first_entry(head, struct _inc_record, record_entry);
		list_del(&rec->record_entry);
		mutex_unlock(&fdev->fdev_lock);
		cdp_inc_record_free(rec);
		mutex_lock(&fdev->fdev_lock);
	}
	mutex_unlock(&fdev->fdev_lock);
}

/* The device is out of the list (and its disk's hook gone with its last
 * device). */
void cdp_remove_filter(struct filter_dev *fdev)
{
	CDP_INFO("Remove filter for dev[%s]\n", fdev->path);
	(void)xchg(&fdev->status, CDP_READER_ERROR);
	wake_up_interruptible(&fdev->read_event);
	cdp_wake_producers();

	/* The reader ends at the stop request, also when it waits for room in
	 * the send queue; kthread_stop returns once it has left its code. */
	kthread_stop(fdev->read_thread);
	fdev->read_thread = NULL;

	while (atomic_read(&fdev->_ref_count) > 0) {
		CDP_INFO("monitor dev busy.\n");
		msleep(CDP_BUSY_WAIT_MS);
	}
	/* Writes still on their way to the disk complete into these records. */
	while (atomic_read(&fdev->inflight) > 0) {
		CDP_INFO("monitor dev busy.\n");
		wait_event_timeout(cdp_inflight_event, atomic_read(&fdev->inflight) == 0,
				   msecs_to_jiffies(CDP_BUSY_WAIT_MS));
	}

	cdp_free_record_list(fdev, &fdev->inc_record_list);
	cdp_free_record_list(fdev, &fdev->conflict_record_list);
	cdp_free_record_list(fdev, &fdev->inconsistent_record_list);
	cdp_free_record_list(fdev, &fdev->dedup_record_list);
	/* No completion is left to note a failed copy. */
	while (!list_empty(&fdev->failed_copies)) {
		struct cdp_bio_end_param *p =
			list_first_entry(&fdev->failed_copies, struct cdp_bio_end_param, failed_entry);

		list_del(&p->failed_entry);
		cdp_bio_param_free(p);
	}

	dm_io_client_destroy(fdev->cdp_io_client);
	blkdev_put(fdev->cdp_bd, FMODE_READ | FMODE_WRITE);
	vfree(fdev->inc_record_bitmap);
	vfree(fdev->same_range);
	kfree(fdev);
}

void stop_filter_bypath(const char *path)
{
	struct filter_dev *fdev, *found = NULL;

	spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	list_for_each_entry(fdev, &cdp_agent.filter_dev_head, filter_entry) {
		if (strcmp(fdev->path, path) == 0) {
			found = fdev;
			cdp_unlink_filter_locked(fdev);
			break;
		}
	}
	spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	if (found)
		cdp_remove_filter(found);
}

void cdp_remove_all_filter(void)
{
	struct filter_dev *fdev;

	spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	while (!list_empty(&cdp_agent.filter_dev_head)) {
		fdev = list_first_entry(&cdp_agent.filter_dev_head, struct filter_dev, filter_entry);
		cdp_unlink_filter_locked(fdev);
		spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
		cdp_remove_filter(fdev);
		spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	}
	spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
}

int cdp_find_offline_device(char *path, size_t len)
{
	struct filter_dev *fdev;
	int found = 0;

	spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	list_for_each_entry(fdev, &cdp_agent.filter_dev_head, filter_entry) {
		struct request_queue *q = cdp_queue_of(fdev);

		if (q && test_bit(5, &q->queue_flags)) {
			/* Copied under the lock: the device may go once it is
			 * released. */
			strlcpy(path, fdev->path, len);
			found = 1;
			break;
		}
	}
	spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	return found;
}

/* The nth device of the list with its _ref_count raised, while the list is
 * still the one of generation gen; none past the end or once it changed. */
static struct filter_dev *cdp_get_nth_device(int nth, u32 gen, bool *changed)
{
	struct filter_dev *fdev, *found = NULL;
	int i = 0;

	spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	*changed = cdp_agent.dev_list_gen != gen;
	if (!*changed) {
		list_for_each_entry(fdev, &cdp_agent.filter_dev_head, filter_entry) {
			if (i++ == nth) {
				found = fdev;
				atomic_inc(&found->_ref_count);
				break;
			}
		}
	}
	spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	return found;
}

bool cdp_devices_drained(u64 upto)
{
	struct filter_dev *fdev;
	bool changed, pending = false;
	u32 gen;
	int i;

	spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	gen = cdp_agent.dev_list_gen;
	spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);

	for (i = 0; !pending; i++) {
		fdev = cdp_get_nth_device(i, gen, &changed);
		if (changed)
			return false;
		if (!fdev)
			break;
		/* mode_lock: a writer that took its id by the moment holds it
		 * until its data record is queued or its change record listed. */
		mutex_lock(&fdev->mode_lock);
		mutex_lock(&fdev->fdev_lock);
		if (cdp_load_acquire(&fdev->batch_in_hand) || atomic_read(&fdev->copies_failed) > 0) {
			pending = true;
		} else if (!list_empty(&fdev->inc_record_list)) {
			/* The list is in id order: its first record is its
			 * oldest. */
			struct _inc_record *first =
				list_first_entry(&fdev->inc_record_list, struct _inc_record, record_entry);

			pending = cdp_recorded_by(first->inc_id, upto);
		}
		mutex_unlock(&fdev->fdev_lock);
		mutex_unlock(&fdev->mode_lock);
		atomic_dec(&fdev->_ref_count);
	}
	return !pending;
}

void cdp_bio_end_fn(struct bio *bio, int error)
{
	struct cdp_bio_end_param *param = bio->bi_private;
	struct filter_dev *fdev = param->fdev;
	struct _inc_record *rec;
	bool removing, copied = param->copied;

	/* Once marked, a record may be taken and freed by the reader: read
	 * its successor first. */
	rec = param->inc_record;
	while (rec) {
		struct _inc_record *next = rec->bio_next;

		cdp_store_release(&rec->write_end_flag, 1);
		rec = next;
	}
	bio->bi_end_io = param->old_bio_end_fn;
	bio->bi_private = param->old_bio_private;
	if (copied)
		cdp_copy_release(param, error);
	if (copied && error) {
		unsigned long flags;

		/* The copy went to the send queue with data the disk may not
		 * hold: the reader reads the sectors back. Noted before the
		 * count of copies in flight drops, which the reader and the
		 * writers look at first. */
		spin_lock_irqsave(&fdev->failed_lock, flags);
		list_add_tail(&param->failed_entry, &fdev->failed_copies);
		atomic_inc(&fdev->copies_failed);
		spin_unlock_irqrestore(&fdev->failed_lock, flags);
	} else {
		cdp_bio_param_free(param);
	}
	if (bio->bi_end_io)
		bio->bi_end_io(bio, error);
	/* Only a removal waits for the last one, and only it marks the device
	 * so. The mark is read before the count drops: once it is 0 the
	 * device may be freed. A removal that marked it just after this read
	 * finds the count at 0 by its next look (it waits in bounded slices). */
	removing = get_fdev_status(fdev) == CDP_READER_ERROR;
	if (copied && atomic_dec_and_test(&fdev->copies_inflight))
		wake_up_interruptible(&fdev->read_event);
	if (atomic_dec_and_test(&fdev->inflight) && removing)
		wake_up(&cdp_inflight_event);
}
