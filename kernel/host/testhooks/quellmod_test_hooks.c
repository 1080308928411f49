/*
 * Test-only entry points into the hosted module. Compiled like the module,
 * linked into the tests only.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/mempool.h>
#include <linux/delay.h>
#include <linux/spinlock.h>
#include <linux/mutex.h>
#include <linux/bio.h>
#include <linux/sched.h>
#include <linux/net.h>
#include <linux/time.h>
#include <linux/socket.h>
#include <net/sock.h>
#include <khost/quellmod_test_hooks.h>

#include "quellmod.h"

void qm_test_task_begin(void)
{
	cdp_task_begin();
}

int qm_test_queue_record(const char *vol_path, unsigned long long offset, const void *data, int len,
			 unsigned long long time_stamp)
{
	/* Header and data share one allocation, the data behind the header. A failed allocation gives
	   -2; otherwise the result is that of add_send_record. */
	struct cdp_data_record *rec = vmalloc(sizeof(*rec) + (unsigned long)len);
	/* vol_name gets the last path component: "/dev/sdb1" gives "sdb1", and a path without a slash
	   is used whole. */
	const char *base = strrchr(vol_path, '/');

	if (!rec)
		return -2;
	/* Clears the header alone; the memcpy below fills the len bytes behind it. */
	memset(rec, 0, sizeof(*rec));
	strlcpy(rec->vol_name, base ? base + 1 : vol_path, sizeof(rec->vol_name));
	rec->offset = offset;
	rec->time_stamp = time_stamp;
	rec->data_len = len;
	memcpy(rec->data, data, (size_t)len);
	return add_send_record(rec);
}

int qm_test_queue_record_checked_before_stop(const char *vol_path, unsigned long long offset, const void *data,
					     int len)
{
	/* The status is forced to CDP_SENDER_TRANSFERING for the length of one call, then put back.
	   The earlier value is written back blindly, so nothing else should change the status
	   meanwhile. */
	int saved = READ_ONCE(cdp_sender.status);
	int ret;

	WRITE_ONCE(cdp_sender.status, CDP_SENDER_TRANSFERING);
	ret = qm_test_queue_record(vol_path, offset, data, len, 0);
	WRITE_ONCE(cdp_sender.status, saved);
	return ret;
}

int qm_test_send_start(const void *body, int len)
{
	struct send_start_msg msg;

	/* The body must be exactly one message long. It is copied into a local, so the caller's buffer
	   needs no particular alignment. */
	if (len != (int)sizeof(msg))
		return -2;
	memcpy(&msg, body, sizeof(msg));
	return start_sender(&msg);
}

int qm_test_settle_holds(unsigned int count, unsigned int last_seen, unsigned long now, unsigned long last_batch)
{
	return cdp_settle_holds(count, last_seen, now, last_batch);
}

int qm_test_agent_status(void)
{
	unsigned long f;
	int s;

	/* The saved interrupt flags are a local here, so callers on several threads do not share them. */
	spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, f);
	s = cdp_agent.status;
	spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, f);
	return s;
}

int qm_test_agent_error(void)
{
	unsigned long f;
	int e;

	spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, f);
	e = cdp_agent.err_code;
	spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, f);
	return e;
}

void qm_test_set_agent_error(int code)
{
	cdp_set_agent_error(code);
}

void qm_test_clear_agent_status(void)
{
	/* Status and error code are reset under one hold of the lock, so no one holding it sees the
	   one reset without the other. */
	spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	cdp_agent.status = CDP_AGENT_INIT;
	cdp_agent.err_code = 0;
	spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
}

int qm_test_sender_status(void)
{
	return READ_ONCE(cdp_sender.status);
}

int qm_test_conn_flag(void)
{
	return READ_ONCE(cdp_sender.cdp_conn.flag);
}

/* One of the sender's counters, read under its lock. */
static long long qm_sender_counter(const s64 *field)
{
	unsigned long f;
	long long n;

	/* field must point at a counter that send_lock guards. The lock also keeps the 64-bit read
	   whole on a 32-bit machine, where it takes two loads. */
	spin_lock_irqsave(&cdp_sender.send_lock, f);
	n = *field;
	spin_unlock_irqrestore(&cdp_sender.send_lock, f);
	return n;
}

int qm_test_room_waiters(void)
{
	wait_queue_head_t *q = &cdp_sender.send_queue_empty_event;
	struct list_head *p;
	unsigned long f;
	int n = 0;

	/* Counts the entries queued on send_queue_empty_event. Waiters add and remove themselves under
	   the queue's own lock, so the list cannot change during the walk. */
	spin_lock_irqsave(&q->lock, f);
	list_for_each(p, &q->task_list)
		n++;
	spin_unlock_irqrestore(&q->lock, f);
	return n;
}

int qm_test_finish_pending(void)
{
	return cdp_finish_pending();
}

long long qm_test_queue_records(void)
{
	return qm_sender_counter(&cdp_sender.data_record_count);
}

long long qm_test_batches_decided(long long *points)
{
	/* points may be NULL. The two counters are read under separate holds of the lock, so while the
	   sender runs they can belong to slightly different moments. */
	if (points)
		*points = qm_sender_counter(&cdp_sender.consistency_count);
	return qm_sender_counter(&cdp_sender.total_send_count);
}

long long qm_test_queue_bytes(void)
{
	return qm_sender_counter(&cdp_sender.send_queue_len);
}

long long qm_test_cache_capacity(void)
{
	return qm_sender_counter(&cdp_sender.send_queue_capacity);
}

int qm_test_cache_mode(void)
{
	return READ_ONCE(cdp_agent.cache_mode);
}

void qm_test_set_task(const char *uuid, const char *name, const char *storage_path, int task_id,
		      long long snap_time, int is_cdp, int module_type, int enable_crypto)
{
	struct cdp_task_info *ti = &cdp_agent.task_info;

	/* Strings longer than their field are cut and stay terminated. No lock is held across these
	   writes, so set the task before starting anything that reads it. */
	strlcpy(ti->client_uuid, uuid, sizeof(ti->client_uuid));
	strlcpy(ti->client_name, name, sizeof(ti->client_name));
	strlcpy(ti->storage_path, storage_path, sizeof(ti->storage_path));
	ti->task_id = task_id;
	ti->snap_time = snap_time;
	ti->is_cdp = is_cdp;
	ti->module_type = module_type;
	ti->enable_crypto = enable_crypto;
}

void qm_test_set_packet_magic(unsigned int magic)
{
	WRITE_ONCE(packet_magic, magic);
}

unsigned int qm_test_packet_magic(void)
{
	return READ_ONCE(packet_magic);
}

/* A kernel socket around a descriptor the test keeps. */
struct qm_wrap {
	struct socket sock;
	struct sock sk;
};

static void qm_wrap(struct qm_wrap *w, int fd)
{
	/* Clearing leaves both time-outs of the sock at 0, not MAX_SCHEDULE_TIMEOUT, so until one is
	   set an interrupted wait on this socket ends in -EINTR. The wrapper lives on the caller's
	   stack and is not released: the descriptor stays open and belongs to the test. */
	memset(w, 0, sizeof(*w));
	w->sock.sk = &w->sk;
	w->sock.khost_fd = fd;
	w->sock.type = SOCK_STREAM;
}

int qm_test_request_auth(int fd, unsigned int *magic)
{
	struct qm_wrap w;
	u32 m = 0;
	bool ok;

	qm_wrap(&w, fd);
	ok = RequestAuth(&w.sock, &m);
	/* The caller's magic is written on success alone, so a refused request leaves it as it was. */
	if (ok)
		*magic = m;
	return ok;
}

int qm_test_cdp_send(int fd, const void *buf, int len)
{
	struct qm_wrap w;

	qm_wrap(&w, fd);
	return cdp_send(&w.sock, buf, (size_t)len, 0);
}

int qm_test_cdp_recv(int fd, void *buf, int len)
{
	struct qm_wrap w;

	qm_wrap(&w, fd);
	return cdp_recv(&w.sock, buf, (size_t)len, 0);
}

/* A bio over vcnt pages at `pages` (page-aligned, vcnt pages long):
 * segment i lies in page i at offsets[i], lens[i] bytes; the bio's current
 * index is idx. */
int qm_test_cdp_send_bio(int fd, void *pages, const int *offsets, const int *lens, int vcnt, int idx)
{
	struct qm_wrap w;
	struct bio bio;
	struct bio_vec vec[8];
	int i;

	/* vec has eight entries; a larger count is refused before anything is written to it. */
	if (vcnt < 0 || vcnt > 8)
		return -EINVAL;
	memset(&bio, 0, sizeof(bio));
	memset(vec, 0, sizeof(vec));
	for (i = 0; i < vcnt; i++) {
		/* Each segment gets a page of its own: with 4096-byte pages, segment 2 starts 8192 bytes
		   into the buffer, plus its offset. */
		vec[i].bv_page = virt_to_page((char *)pages + (unsigned long)i * PAGE_SIZE);
		vec[i].bv_offset = (unsigned int)offsets[i];
		vec[i].bv_len = (unsigned int)lens[i];
	}
	bio.bi_io_vec = vec;
	bio.bi_vcnt = (unsigned short)vcnt;
	/* An index above 0 presents a bio whose first segments count as already done. */
	bio.bi_idx = (unsigned short)idx;
	qm_wrap(&w, fd);
	return cdp_send_bio(&bio, &w.sock);
}

/* The calling thread stands in for the module's sender thread meanwhile
 * (which reads the mark only when a socket wait was interrupted). */
int qm_test_cdp_io_as_sender(int fd, int send, void *buf, int len)
{
	struct task_struct *real = READ_ONCE(cdp_sender.send_thread);
	int ret;

	/* Put back after the transfer, or the field would go on naming a thread that is not the
	   sender. The real sender thread should be idle during the call. */
	WRITE_ONCE(cdp_sender.send_thread, current);
	ret = send ? qm_test_cdp_send(fd, buf, len) : qm_test_cdp_recv(fd, buf, len);
	WRITE_ONCE(cdp_sender.send_thread, real);
	return ret;
}

int qm_test_set_timeout(int fd, int which, long ms, long long *sec, long long *usec)
{
	struct qm_wrap w;
	struct timeval tv;
	int len = sizeof(tv);
	int ret;

	qm_wrap(&w, fd);
	ret = cdp_net_set_timeout(&w.sock, which, ms);
	if (ret)
		return ret;
	/* Reads the time-out back through the socket layer, so the test sees what cdp_net_set_timeout
	   turned ms into. A nonzero which selects the send side. */
	ret = kernel_getsockopt(&w.sock, SOL_SOCKET, which ? SO_SNDTIMEO : SO_RCVTIMEO, (char *)&tv, &len);
	*sec = tv.tv_sec;
	*usec = tv.tv_usec;
	return ret;
}

int qm_test_construct_packet(int type, const void *payload, int n, void *out, int cap)
{
	struct cdp_packet *p = construct_packet(type, payload, n);
	int len;

	if (!p)
		return -1;
	/* The full packet length is returned even when the copy was cut: a result above cap tells the
	   caller that out holds just the first cap bytes. */
	len = (int)sizeof(*p) + n;
	memcpy(out, p, (size_t)(len < cap ? len : cap));
	kfree(p);
	return len;
}

int qm_test_send_msg(int fd, int type, const void *payload, int n)
{
	struct qm_wrap w;
	struct cdp_packet *p = construct_packet(type, payload, n);
	bool ok;

	/* A packet that could not be built reports 0, the same as a send that failed. */
	if (!p)
		return 0;
	qm_wrap(&w, fd);
	ok = send_msg(&w.sock, p);
	kfree(p);
	return ok;
}

int qm_test_recv_msg(int fd, int max_body, void *out, int cap)
{
	struct qm_wrap w;
	int len = 0;
	void *body;

	qm_wrap(&w, fd);
	/* recv_msg hands over a buffer that is freed here. max_body limits what is received, cap what
	   is copied out, and the returned length is that of the whole body. */
	body = recv_msg(&w.sock, max_body, &len);
	if (!body)
		return -1;
	memcpy(out, body, (size_t)(len < cap ? len : cap));
	kfree(body);
	return len;
}

int qm_test_recv_ack(int fd, int *error_code, unsigned long long *seq)
{
	struct qm_wrap w;
	struct cdp_ack ack;
	bool ok;

	qm_wrap(&w, fd);
	ok = recv_ack(&w.sock, &ack);
	*error_code = ack.error_code;
	*seq = ack.seq;
	return ok;
}

int qm_test_parse_ack(const char *text, int len, int *error_code, unsigned long long *seq)
{
	/* Starts from the caller's value, so a parse that does not touch the sequence number gives it
	   back unchanged. The local also bridges u64 and unsigned long long, which can be different
	   types. */
	u64 s = *seq;
	int r = ParseAck(text, len, error_code, &s);

	*seq = s;
	return r;
}

int qm_test_send_handshake(int fd)
{
	struct qm_wrap w;

	qm_wrap(&w, fd);
	return send_handshake(&w.sock);
}

int qm_test_start_task(int fd)
{
	struct qm_wrap w;

	qm_wrap(&w, fd);
	return start_task(&w.sock);
}

void qm_test_sleep_under_spinlock(void)
{
	DEFINE_SPINLOCK(lock);
	unsigned long f;

	/* Sleeps with a spin lock held, which khost_might_sleep treats as a bug when the task's atomic
	   depth is above 0. The unlock is reached only if no check ends the process. */
	spin_lock_irqsave(&lock, f);
	msleep(1);
	spin_unlock_irqrestore(&lock, f);
}

void qm_test_alloc_under_io_lock(int noio)
{
	/* Shows the deadlock of an allocation under an I/O lock: GFP_KERNEL may write out pages to get
	   memory, that write enters the request function, and the request function waits for the lock
	   the allocating task holds. GFP_NOIO starts no I/O and breaks the circle. */
	static DEFINE_MUTEX(lock);
	struct bio_list inside;
	void *p;

	/* Taken once as a request function takes it... */
	bio_list_init(&inside);
	/* A non-NULL bio_list marks the task as being inside a request function. The list is on this
	   stack, so the mark must be gone before returning. */
	current->bio_list = &inside;
	mutex_lock(&lock);
	mutex_unlock(&lock);
	current->bio_list = NULL;
	/* ...then held elsewhere while allocating. */
	mutex_lock(&lock);
	p = kmalloc(64, noio ? GFP_NOIO : GFP_KERNEL);
	mutex_unlock(&lock);
	kfree(p);
}

int qm_test_kmalloc_succeeds(unsigned long size)
{
	/* __GFP_NOWARN keeps an expected failure of a large size out of the log. kfree accepts the
	   NULL of a failed allocation. */
	void *p = kmalloc(size, GFP_KERNEL | __GFP_NOWARN);

	kfree(p);
	return p != NULL;
}

int qm_test_vmalloc_in_request_fn(int noio_scope)
{
	struct bio_list inside;
	unsigned int flags = 0;
	void *p;

#if LINUX_VERSION_CODE < KERNEL_VERSION(3, 9, 0)
	/* Refused before the task is marked as inside a request function: the
	 * mark would outlive the call and fail the caller's next allocation. */
	if (noio_scope)
		return -1;
#endif
	bio_list_init(&inside);
	current->bio_list = &inside;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 9, 0)
	/* Within this scope the task's nested allocations, page tables included, are treated as
	   GFP_NOIO, which the flags given to __vmalloc alone do not achieve. */
	if (noio_scope)
		flags = memalloc_noio_save();
#endif
	/* NOIO flags do not reach the page tables that map the pages. */
	p = __vmalloc(8192, GFP_NOIO, PAGE_KERNEL);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 9, 0)
	if (noio_scope)
		memalloc_noio_restore(flags);
#endif
	(void)flags;
	/* Cleared on success and failure alike, since inside goes out of scope on return. */
	current->bio_list = NULL;
	vfree(p);
	return p ? 0 : -1;
}

struct qm_test_give_back {
	mempool_t *pool;
	void *element;
};

static void qm_test_mempool_give_back(void *arg)
{
	struct qm_test_give_back *g = arg;

	mempool_free(g->element, g->pool);
}

void qm_test_mempool(int min_nr, int *while_failing, int *after_free, int *waited_for_free)
{
	struct kmem_cache *c = kmem_cache_create("qm_test", 48, 0, 0, NULL);
	mempool_t *pool = c ? mempool_create_slab_pool(min_nr, c) : NULL;
	/* Static because the completion thread reads it later, on a stack of its own. */
	static struct qm_test_give_back give_back;
	void *got[64];
	int n = 0, i;

	*while_failing = *after_free = *waited_for_free = -1;
	/* Refuses a reserve of 63 or more, so got has a slot beyond the reserve and the loop below can
	   show one element too many. min_nr should be at least 1, as the later steps give an element
	   back. */
	if (!pool || min_nr >= (int)ARRAY_SIZE(got) - 1) {
		mempool_destroy(pool);
		kmem_cache_destroy(c);
		return;
	}
	/* Switched on after the pool was created, since filling the reserve needs working allocations.
	   With min_nr 4, the loop below should then get exactly 4 elements. */
	khost_fail_always(KHOST_FAIL_KMALLOC, 1);
	/* Without waiting: the reserve and no more. */
	while (n < (int)ARRAY_SIZE(got) && (got[n] = mempool_alloc(pool, GFP_NOWAIT)) != NULL)
		n++;
	*while_failing = n;
	/* A free refills the reserve first. */
	mempool_free(got[--n], pool);
	/* Allocation still fails here, so success means the element just freed went back into the
	   reserve. */
	got[n] = mempool_alloc(pool, GFP_NOWAIT);
	*after_free = got[n] ? 1 : 0;
	if (got[n])
		n++;
	/* A caller that may wait gets the element a completion gives back. */
	give_back.pool = pool;
	give_back.element = got[--n];
	/* The reserve is empty again at this point. The element comes back after 20000 us on the
	   completion thread, so the GFP_NOIO allocation below has to wait about 20 ms for it. */
	khost_defer(qm_test_mempool_give_back, &give_back, 20000);
	got[n] = mempool_alloc(pool, GFP_NOIO);
	*waited_for_free = got[n] ? 1 : 0;
	if (got[n])
		n++;
	/* Allocation works again before the teardown, and the elements go back before the pool and
	   then the cache are destroyed. */
	khost_fail_always(KHOST_FAIL_KMALLOC, 0);
	for (i = 0; i < n; i++)
		mempool_free(got[i], pool);
	mempool_destroy(pool);
	kmem_cache_destroy(c);
}

void qm_test_sleep_in_completion_context(void)
{
	/* What a disk's completion does when it runs the module's hook. */
	khost_irq_enter();
	/* The irq depth is above 0 here, so a sleep that goes through khost_might_sleep ends in
	   khost_bug. */
	msleep(1);
	khost_irq_leave();
}

/* ---- monitored devices ---- */

int qm_test_monitor_start(const char *path)
{
	struct monitor_start_msg msg;

	/* Fields other than path reach cdp_add_filter as zero. */
	memset(&msg, 0, sizeof(msg));
	strlcpy(msg.path, path, sizeof(msg.path));
	return cdp_add_filter(&msg);
}

void qm_test_monitor_remove(const char *path)
{
	stop_filter_bypath(path);
}

int qm_test_device_count(void)
{
	int n;

	spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	n = cdp_agent.filter_dev_count;
	spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	return n;
}

/* The listed device of the path with its fdev_lock held, or NULL. The
 * device cannot go meanwhile: tests remove devices on their own thread. */
static struct filter_dev *qm_lock_device(const char *path)
{
	struct filter_dev *fdev, *found = NULL;

	spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	list_for_each_entry(fdev, &cdp_agent.filter_dev_head, filter_entry) {
		if (strcmp(fdev->path, path) == 0) {
			found = fdev;
			break;
		}
	}
	spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	/* Taken after the spin lock is dropped, because locking a mutex may sleep. A caller that gets
	   a device must unlock its fdev_lock. */
	if (found)
		mutex_lock(&found->fdev_lock);
	return found;
}

int qm_test_device_info(const char *path, struct qm_test_dev_info *out)
{
	struct filter_dev *fdev = qm_lock_device(path);
	unsigned long flags;

	if (!fdev)
		return -1;
	out->status = get_fdev_status(fdev);
	out->mode = READ_ONCE(fdev->mode);
	out->inc = fdev->inc_record_count;
	out->conflict = fdev->conflict_record_count;
	out->inconsistent = fdev->inconsistent_record_count;
	out->dedup = fdev->dedup_inc_record_count;
	out->bitmap_len = fdev->inc_record_bitmap_len;
	out->start_sector = fdev->start_sector;
	out->nr_sects = fdev->nr_sects;
	out->ref_count = atomic_read(&fdev->_ref_count);
	out->inflight = atomic_read(&fdev->inflight);
	out->force_consistency = READ_ONCE(fdev->force_consistency);
	/* 0 stands for no consistent point yet. jiffies_now is taken in the same snapshot, so the age
	   of a point is the difference of the two. */
	out->last_point_jiffies = fdev->last_consistent_time ? fdev->last_consistent_jiffies : 0;
	out->jiffies_now = jiffies;
	/* writer_count has its own spin lock, taken inside fdev_lock; keep that order. */
	spin_lock_irqsave(&fdev->wait_info.wait_lock, flags);
	out->writer_count = fdev->wait_info.writer_count;
	spin_unlock_irqrestore(&fdev->wait_info.wait_lock, flags);
	mutex_unlock(&fdev->fdev_lock);
	return 0;
}

int qm_test_device_records(const char *path, int list, struct qm_test_inc_record *out, int cap)
{
	struct filter_dev *fdev = qm_lock_device(path);
	struct list_head *head;
	struct _inc_record *rec;
	int n = 0;

	if (!fdev)
		return -1;
	/* A list value other than the three named ones selects inc_record_list. */
	head = list == QM_LIST_CONFLICT ? &fdev->conflict_record_list
	       : list == QM_LIST_INCONSISTENT ? &fdev->inconsistent_record_list
	       : list == QM_LIST_DEDUP ? &fdev->dedup_record_list
					: &fdev->inc_record_list;
	list_for_each_entry(rec, head, record_entry) {
		/* Counting goes on past cap: with cap 2 and five records, two are copied and 5 is
		   returned, so the caller can tell that its array was too small. */
		if (n < cap) {
			out[n].inc_id = rec->inc_id;
			out[n].sector_offset = rec->sector_offset;
			out[n].sector_len = rec->sector_len;
			out[n].write_end_flag = __atomic_load_n(&rec->write_end_flag, __ATOMIC_ACQUIRE);
		}
		n++;
	}
	mutex_unlock(&fdev->fdev_lock);
	return n;
}

int qm_test_bitmap_bit(const char *path, unsigned long long sector)
{
	struct filter_dev *fdev = qm_lock_device(path);
	int bit = -1;

	if (!fdev)
		return -1;
	/* One bitmap byte covers eight sectors: sector 17 looks at byte 17 >> 3 = 2, and a nonzero
	   byte gives 1. Without a bitmap, or past its end, the result stays -1. */
	if (fdev->inc_record_bitmap && (sector >> 3) < fdev->inc_record_bitmap_len)
		bit = fdev->inc_record_bitmap[sector >> 3] != 0;
	mutex_unlock(&fdev->fdev_lock);
	return bit;
}
