/*
 * quellmod: the send queue and the sender thread that streams data records
 * to the data server, one at a time, each waiting for its acknowledgement.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/kthread.h>
#include <linux/delay.h>
#include <linux/time.h>
#include <linux/jiffies.h>

#include "quellmod.h"

struct cdp_sender_info cdp_sender;

/* Woken whenever the sender lets go of the connection. */
static DECLARE_WAIT_QUEUE_HEAD(cdp_conn_release_event);

/* The installed connection the sender thread last greeted (handshake and
 * task start); a record goes only on a greeted connection. Written by the
 * sender thread only. */
static u32 cdp_greeted_gen;

#define CDP_WAIT_SLICE 2000 /* jiffies */
/* How often a finishing sender with nothing queued looks whether all that
 * was recorded before the stop has gone. */
#define CDP_FINISH_POLL_MS 100
#define CDP_STAT_PERIOD_US 60000000ULL
/* Longest the sender waits for the write of a copy it is about to send to
 * complete: past it the copy goes without its time stamp (a point missed,
 * never one with data the disk may have refused). */
#define CDP_COPY_STAMP_WAIT_MS 1000

u64 cdp_now_us(void)
{
	struct timeval tv;

	do_gettimeofday(&tv);
	return (u64)tv.tv_sec * 1000000ULL + (u64)tv.tv_usec;
}

static int cdp_sender_status(void)
{
	return READ_ONCE(cdp_sender.status);
}

/* Moves the sender from one status to another unless someone else moved it
 * first (a stop for good is never overwritten). */
static void cdp_sender_move(int from, int to)
{
	(void)cmpxchg(&cdp_sender.status, from, to);
}

void cdp_sender_init(void)
{
	memset(&cdp_sender, 0, sizeof(cdp_sender));
	cdp_greeted_gen = 0;
	spin_lock_init(&cdp_sender.cdp_conn.conn_lock);
	cdp_sender.cdp_conn.flag = CDP_CONN_ERROR;
	cdp_sender.status = CDP_SENDER_INIT;
	INIT_LIST_HEAD(&cdp_sender.send_queue_head);
	cdp_sender.send_queue_capacity = CDP_SEND_QUEUE_CAPACITY;
	init_waitqueue_head(&cdp_sender.send_queue_full_event);
	init_waitqueue_head(&cdp_sender.send_queue_empty_event);
	spin_lock_init(&cdp_sender.send_lock);
	INIT_LIST_HEAD(&cdp_sender.copy_holds);
	init_waitqueue_head(&cdp_sender.copy_hold_event);
}

int cdp_finish_pending(void)
{
	return cdp_load_acquire(&cdp_sender.finish_req);
}

bool cdp_finish_holds_back(u64 id)
{
	return cdp_finish_pending() && !cdp_recorded_by(id, READ_ONCE(cdp_sender.finish_upto));
}

/* Called with conn_lock held. */
static void cdp_finish_cancel_locked(void)
{
	cdp_store_release(&cdp_sender.finish_req, 0);
}

static void cdp_finish_cancel(void)
{
	struct cdp_conn_info *c = &cdp_sender.cdp_conn;
	unsigned long flags;

	spin_lock_irqsave(&c->conn_lock, flags);
	cdp_finish_cancel_locked();
	spin_unlock_irqrestore(&c->conn_lock, flags);
}

void cdp_sender_task_begin(void)
{
	struct cdp_data_record *rec, *n;
	unsigned long flags;
	LIST_HEAD(old);
	s64 dropped;

	cdp_finish_cancel();
	/* The queue is dropped and the generation moves in one hold of the
	 * lock the sender takes records under: a record it takes carries the
	 * generation of the task that queued it. */
	spin_lock_irqsave(&cdp_sender.send_lock, flags);
	while (!list_empty(&cdp_sender.send_queue_head)) {
		rec = list_first_entry(&cdp_sender.send_queue_head, struct cdp_data_record, send_queue_entry);
		list_del(&rec->send_queue_entry);
		list_add_tail(&rec->send_queue_entry, &old);
	}
	dropped = cdp_sender.data_record_count;
	cdp_sender.send_queue_len = 0;
	cdp_sender.data_record_count = 0;
	cdp_bump_task_gen();
	cdp_sender.total_send_count = 0;
	cdp_sender.consistency_count = 0;
	spin_unlock_irqrestore(&cdp_sender.send_lock, flags);
	list_for_each_entry_safe(rec, n, &old, send_queue_entry) {
		list_del(&rec->send_queue_entry);
		free_send_record(rec);
	}
	if (dropped)
		CDP_INFO("[cdp_sender] %lld records of the last task dropped.\n", (long long)dropped);
	wake_up(&cdp_sender.send_queue_empty_event);
	if (cdp_sender_status() != CDP_SENDER_ERROR)
		WRITE_ONCE(cdp_sender.status, CDP_SENDER_INIT);
	wake_up_interruptible(&cdp_sender.send_queue_full_event);
}

static int cdp_queue_has_room(void)
{
	unsigned long flags;
	int room;

	spin_lock_irqsave(&cdp_sender.send_lock, flags);
	room = cdp_sender.send_queue_len < cdp_sender.send_queue_capacity;
	spin_unlock_irqrestore(&cdp_sender.send_lock, flags);
	return room;
}

static s64 cdp_queue_records(void)
{
	unsigned long flags;
	s64 n;

	spin_lock_irqsave(&cdp_sender.send_lock, flags);
	n = cdp_sender.data_record_count;
	spin_unlock_irqrestore(&cdp_sender.send_lock, flags);
	return n;
}

int add_send_record(struct cdp_data_record *rec)
{
	return add_send_record_until(rec, NULL, NULL);
}

static int cdp_producer_may_go(int (*stop)(void *), void *arg)
{
	return cdp_queue_has_room() || cdp_sender_status() == CDP_SENDER_ERROR || (stop && stop(arg));
}

static int cdp_queue_record(struct cdp_data_record *rec)
{
	unsigned long flags;

	spin_lock_irqsave(&cdp_sender.send_lock, flags);
	list_add_tail(&rec->send_queue_entry, &cdp_sender.send_queue_head);
	cdp_sender.send_queue_len += rec->data_len;
	cdp_sender.data_record_count++;
	spin_unlock_irqrestore(&cdp_sender.send_lock, flags);
	wake_up_interruptible(&cdp_sender.send_queue_full_event);
	return 0;
}

int add_send_record_until(struct cdp_data_record *rec, int (*stop)(void *), void *arg)
{
	int ret = 0;

	if (!cdp_queue_has_room()) {
		if (cdp_sender_status() == CDP_SENDER_ERROR)
			goto refuse;
		/* Not interruptible: a producer with a signal pending would
		 * otherwise come straight back here without ever sleeping. */
		for (;;) {
			wait_event_timeout(cdp_sender.send_queue_empty_event, cdp_producer_may_go(stop, arg),
					   CDP_WAIT_SLICE);
			if (cdp_sender_status() == CDP_SENDER_ERROR)
				goto refuse;
			if (stop && stop(arg)) {
				free_send_record(rec);
				return -1;
			}
			if (cdp_queue_has_room())
				break;
		}
		ret = 1;
	}
	if (cdp_sender_status() == CDP_SENDER_ERROR)
		goto refuse;
	cdp_queue_record(rec);
	return ret;

refuse:
	CDP_WARN("check cdp sender error\n");
	free_send_record(rec);
	return -1;
}

int try_add_send_record(struct cdp_data_record *rec)
{
	if (cdp_sender_status() == CDP_SENDER_ERROR) {
		CDP_WARN("check cdp sender error\n");
		free_send_record(rec);
		return -1;
	}
	if (!cdp_queue_has_room())
		return 1;
	return cdp_queue_record(rec);
}

void cdp_copy_hold(struct cdp_bio_end_param *param, struct cdp_data_record *rec)
{
	unsigned long flags;

	spin_lock_irqsave(&cdp_sender.send_lock, flags);
	param->copy_rec = rec;
	list_add_tail(&param->hold_entry, &cdp_sender.copy_holds);
	spin_unlock_irqrestore(&cdp_sender.send_lock, flags);
}

/* Runs in completion (interrupt) context. A record is freed only once its
 * hold is gone (cdp_copy_forget), so one still held is there to change. */
void cdp_copy_release(struct cdp_bio_end_param *param, int error)
{
	unsigned long flags;

	spin_lock_irqsave(&cdp_sender.send_lock, flags);
	if (!list_empty(&param->hold_entry)) {
		if (error && param->copy_rec)
			param->copy_rec->time_stamp = 0;
		list_del_init(&param->hold_entry);
		param->copy_rec = NULL;
	}
	spin_unlock_irqrestore(&cdp_sender.send_lock, flags);
	wake_up_interruptible(&cdp_sender.copy_hold_event);
}

/* Whether rec is a copy whose write has not completed yet. drop: the copy
 * goes without it, and its time stamp with it. */
static bool cdp_copy_held(struct cdp_data_record *rec, bool drop)
{
	struct cdp_bio_end_param *p;
	unsigned long flags;
	bool held = false;

	spin_lock_irqsave(&cdp_sender.send_lock, flags);
	list_for_each_entry(p, &cdp_sender.copy_holds, hold_entry) {
		if (p->copy_rec != rec)
			continue;
		held = true;
		if (drop) {
			rec->time_stamp = 0;
			list_del_init(&p->hold_entry);
			p->copy_rec = NULL;
		}
		break;
	}
	spin_unlock_irqrestore(&cdp_sender.send_lock, flags);
	return held;
}

void cdp_copy_forget(struct cdp_data_record *rec)
{
	(void)cdp_copy_held(rec, true);
}

/* A copy becomes a consistency point only once its write completed without
 * error: the sender waits for that (a bounded time, and only for the one
 * copy of a device that can be in flight). */
static void cdp_settle_copy_stamp(struct cdp_data_record *rec)
{
	unsigned long until = jiffies + msecs_to_jiffies(CDP_COPY_STAMP_WAIT_MS);

	while (cdp_copy_held(rec, false)) {
		long left = (long)(until - jiffies);

		if (left <= 0 || kthread_should_stop()) {
			cdp_copy_forget(rec);
			return;
		}
		wait_event_interruptible_timeout(cdp_sender.copy_hold_event,
						 !cdp_copy_held(rec, false) || kthread_should_stop(), left);
	}
}

int cdp_queue_half_empty(void)
{
	unsigned long flags;
	int ok;

	spin_lock_irqsave(&cdp_sender.send_lock, flags);
	ok = cdp_sender.send_queue_len * 2 <= cdp_sender.send_queue_capacity;
	spin_unlock_irqrestore(&cdp_sender.send_lock, flags);
	return ok;
}

int cdp_sender_is(int status)
{
	return cdp_sender_status() == status;
}

void cdp_sender_count_batch(int consistent)
{
	unsigned long flags;

	spin_lock_irqsave(&cdp_sender.send_lock, flags);
	if (consistent)
		cdp_sender.consistency_count++;
	cdp_sender.total_send_count++;
	spin_unlock_irqrestore(&cdp_sender.send_lock, flags);
}

void cdp_wake_producers(void)
{
	wake_up(&cdp_sender.send_queue_empty_event);
}

static int cdp_conn_flag(void)
{
	return READ_ONCE(cdp_sender.cdp_conn.flag);
}

/* A connection other than the one greeted is installed. */
static int cdp_conn_changed(void)
{
	return READ_ONCE(cdp_sender.cdp_conn.conn_gen) != READ_ONCE(cdp_greeted_gen);
}

static struct cdp_data_record *cdp_take_send_record(u32 *gen);

struct cdp_data_record *get_send_record(void)
{
	u32 gen;

	return cdp_take_send_record(&gen);
}

/* get_send_record, also giving the generation of the task the record
 * belongs to. */
static struct cdp_data_record *cdp_take_send_record(u32 *gen)
{
	struct cdp_data_record *rec = NULL;
	unsigned long flags;

	while (cdp_queue_records() == 0 && cdp_sender_status() == CDP_SENDER_TRANSFERING &&
	       cdp_conn_flag() == CDP_CONN_OK && !cdp_conn_changed() && !kthread_should_stop()) {
		if (cdp_finish_pending()) {
			/* Finishing: back to the thread soon, to see whether
			 * everything recorded before the stop has gone. */
			wait_event_interruptible_timeout(cdp_sender.send_queue_full_event,
							 cdp_queue_records() > 0 ||
								 cdp_sender_status() != CDP_SENDER_TRANSFERING ||
								 cdp_conn_flag() != CDP_CONN_OK || cdp_conn_changed() ||
								 kthread_should_stop(),
							 msecs_to_jiffies(CDP_FINISH_POLL_MS));
			break;
		}
		wait_event_interruptible_timeout(cdp_sender.send_queue_full_event,
						 cdp_queue_records() > 0 ||
							 cdp_sender_status() != CDP_SENDER_TRANSFERING ||
							 cdp_conn_flag() != CDP_CONN_OK || cdp_conn_changed() ||
							 kthread_should_stop() || cdp_finish_pending(),
						 CDP_WAIT_SLICE);
	}
	if (cdp_sender_status() != CDP_SENDER_TRANSFERING)
		return NULL;

	spin_lock_irqsave(&cdp_sender.send_lock, flags);
	if (!list_empty(&cdp_sender.send_queue_head)) {
		rec = list_first_entry(&cdp_sender.send_queue_head, struct cdp_data_record, send_queue_entry);
		list_del(&rec->send_queue_entry);
		cdp_sender.send_queue_len -= rec->data_len;
		cdp_sender.data_record_count--;
	}
	*gen = cdp_task_gen();
	spin_unlock_irqrestore(&cdp_sender.send_lock, flags);
	wake_up(&cdp_sender.send_queue_empty_event);
	return rec;
}

void clear_cdp_sending_queue(void)
{
	struct cdp_data_record *rec;
	unsigned long flags;

	spin_lock_irqsave(&cdp_sender.send_lock, flags);
	while (!list_empty(&cdp_sender.send_queue_head)) {
		rec = list_first_entry(&cdp_sender.send_queue_head, struct cdp_data_record, send_queue_entry);
		list_del(&rec->send_queue_entry);
		cdp_sender.send_queue_len -= rec->data_len;
		cdp_sender.data_record_count--;
		spin_unlock_irqrestore(&cdp_sender.send_lock, flags);
		free_send_record(rec);
		spin_lock_irqsave(&cdp_sender.send_lock, flags);
	}
	cdp_sender.send_queue_len = 0;
	cdp_sender.data_record_count = 0;
	spin_unlock_irqrestore(&cdp_sender.send_lock, flags);
	wake_up(&cdp_sender.send_queue_empty_event);
}

struct socket *get_cdp_conn(void)
{
	struct cdp_conn_info *c = &cdp_sender.cdp_conn;
	struct socket *s = NULL;
	unsigned long flags;

	spin_lock_irqsave(&c->conn_lock, flags);
	if (c->flag == CDP_CONN_OK && c->sock) {
		c->ref_count++;
		s = c->sock;
	}
	spin_unlock_irqrestore(&c->conn_lock, flags);
	return s;
}

void release_cdp_conn(struct socket *s)
{
	struct cdp_conn_info *c = &cdp_sender.cdp_conn;
	unsigned long flags;

	if (!s)
		return;
	spin_lock_irqsave(&c->conn_lock, flags);
	if (s == c->sock && c->ref_count > 0)
		c->ref_count--;
	spin_unlock_irqrestore(&c->conn_lock, flags);
	wake_up(&cdp_conn_release_event);
}

void cdp_set_network_error(struct socket *s)
{
	struct cdp_conn_info *c = &cdp_sender.cdp_conn;
	unsigned long flags;

	if (!s)
		return;
	spin_lock_irqsave(&c->conn_lock, flags);
	if (s == c->sock && c->flag == CDP_CONN_OK)
		WRITE_ONCE(c->flag, CDP_CONN_ERROR);
	spin_unlock_irqrestore(&c->conn_lock, flags);
}

static int cdp_conn_refs(void)
{
	struct cdp_conn_info *c = &cdp_sender.cdp_conn;
	unsigned long flags;
	int n;

	spin_lock_irqsave(&c->conn_lock, flags);
	n = c->ref_count;
	spin_unlock_irqrestore(&c->conn_lock, flags);
	return n;
}

/* Asks the sender thread to finish: it keeps its link until everything
 * recorded up to now has been sent and acknowledged, then closes it. The
 * moment is the last change-record id handed out now; writes after it are
 * recorded as usual but not waited for, so the finish ends under
 * continuous writes too. A repeated request keeps the first moment. */
static void cdp_request_finish(void)
{
	struct cdp_conn_info *c = &cdp_sender.cdp_conn;
	unsigned long flags;
	u64 upto;
	int asked = 0;

	upto = (u64)atomic64_read(&inc_id);

	spin_lock_irqsave(&c->conn_lock, flags);
	if (!cdp_finish_pending() && cdp_sender_status() != CDP_SENDER_FINISH &&
	    cdp_sender_status() != CDP_SENDER_ERROR) {
		WRITE_ONCE(cdp_sender.finish_upto, upto);
		cdp_store_release(&cdp_sender.finish_gen, READ_ONCE(cdp_sender.finish_gen) + 1);
		cdp_store_release(&cdp_sender.finish_req, 1);
		asked = 1;
	}
	spin_unlock_irqrestore(&c->conn_lock, flags);
	if (asked)
		CDP_INFO("[stop_sender] finish: changes up to id[%llu] go out before the link closes.\n",
			 (unsigned long long)upto);
	wake_up_interruptible(&cdp_sender.send_queue_full_event);
}

/* Runs under the command mutex (or at unload, once commands are closed), so
 * two stops never release one socket twice. */
void stop_sender(int skip_cache)
{
	struct cdp_conn_info *c = &cdp_sender.cdp_conn;
	struct socket *s;
	unsigned long flags;

	if (!skip_cache) {
		cdp_request_finish();
		return;
	}
	spin_lock_irqsave(&c->conn_lock, flags);
	cdp_finish_cancel_locked();
	s = c->sock;
	if (s)
		WRITE_ONCE(c->flag, CDP_CONN_ERROR);
	spin_unlock_irqrestore(&c->conn_lock, flags);
	if (s)
		cdp_net_shutdown(s);
	wake_up_interruptible(&cdp_sender.send_queue_full_event);

	while (cdp_conn_refs() > 0) {
		CDP_INFO("[stop_sender] waiting sender release connection.\n");
		wait_event_timeout(cdp_conn_release_event, cdp_conn_refs() == 0, msecs_to_jiffies(500));
	}

	spin_lock_irqsave(&c->conn_lock, flags);
	s = c->sock;
	c->sock = NULL;
	spin_unlock_irqrestore(&c->conn_lock, flags);
	cdp_net_release(s);
}

/* A text field of a request need not be terminated inside its field (the
 * sender is not trusted): strlcpy would read on past it looking for the end. */
static void copy_request_text(char *dst, size_t dst_size, const char *src, size_t src_size)
{
	size_t len = strnlen(src, src_size);

	if (len >= dst_size)
		len = dst_size - 1;
	memcpy(dst, src, len);
	dst[len] = '\0';
}

int start_sender(struct send_start_msg *msg)
{
	struct cdp_task_info *ti = &cdp_agent.task_info;
	struct cdp_conn_info *c = &cdp_sender.cdp_conn;
	struct socket *s;
	unsigned long flags;
	int installed = 0;
	u32 magic = 0;

	/* A new start streams again: a pending finish is called off and a
	 * completed one is no longer reported. */
	spin_lock_irqsave(&c->conn_lock, flags);
	cdp_finish_cancel_locked();
	cdp_sender_move(CDP_SENDER_FINISH, CDP_SENDER_NETWORK_FAILURE);
	spin_unlock_irqrestore(&c->conn_lock, flags);
	stop_sender(1);

	copy_request_text(ti->server_ip, sizeof(ti->server_ip), msg->server_ip, sizeof(msg->server_ip));
	copy_request_text(ti->client_uuid, sizeof(ti->client_uuid), msg->client_uuid, sizeof(msg->client_uuid));
	copy_request_text(ti->storage_path, sizeof(ti->storage_path), msg->storage_path, sizeof(msg->storage_path));
	copy_request_text(ti->client_name, sizeof(ti->client_name), msg->name, sizeof(msg->name));
	ti->task_id = msg->task_id;
	ti->server_port = (u16)(msg->server_port & 0xFFFF);
	ti->snap_time = msg->snap_time;
	ti->is_cdp = msg->is_cdp;
	ti->module_type = msg->module_type;
	ti->enable_crypto = msg->enable_crypto;

	if (ti->enable_crypto == 1 && !cdp_have_key()) {
		CDP_WARN("no AES key was given at load; encrypted link refused\n");
		return -1;
	}

	s = cdp_net_connect(ti->server_ip, ti->server_port);
	if (!s)
		return -1;
	if (ti->enable_crypto == 1) {
		if (!RequestAuth(s, &magic)) {
			cdp_net_shutdown(s);
			cdp_net_release(s);
			CDP_WARN("authenticate failed\n");
			return -1;
		}
		WRITE_ONCE(packet_magic, magic);
		CDP_INFO("authenticate done[%u]\n", magic);
	}

	spin_lock_irqsave(&c->conn_lock, flags);
	if (!c->sock) {
		c->sock = s;
		WRITE_ONCE(c->conn_gen, c->conn_gen + 1);
		WRITE_ONCE(c->flag, CDP_CONN_OK);
		installed = 1;
	}
	spin_unlock_irqrestore(&c->conn_lock, flags);
	if (!installed) {
		cdp_net_shutdown(s);
		cdp_net_release(s);
		return -1;
	}
	wake_up_interruptible(&cdp_sender.send_queue_full_event);
	return 0;
}

void stop_cdp_sender(void)
{
	stop_sender(1);
	WRITE_ONCE(cdp_sender.status, CDP_SENDER_ERROR);
	wake_up(&cdp_sender.send_queue_empty_event);
	if (cdp_sender.send_thread) {
		kthread_stop(cdp_sender.send_thread);
		cdp_sender.send_thread = NULL;
	}
	wake_up_interruptible(&cdp_sender.send_queue_full_event);
	clear_cdp_sending_queue();
}

static void cdp_sender_stat_line(void)
{
	unsigned long flags;
	s64 total, consistent, len, cap, count;

	spin_lock_irqsave(&cdp_sender.send_lock, flags);
	total = cdp_sender.total_send_count;
	consistent = cdp_sender.consistency_count;
	len = cdp_sender.send_queue_len;
	cap = cdp_sender.send_queue_capacity;
	count = cdp_sender.data_record_count;
	spin_unlock_irqrestore(&cdp_sender.send_lock, flags);
	CDP_INFO("[cdp_sender]->{status:%d,total:%lld, consistent:%lld, queue len:%lld, queue capacity:%lld, record_count:%lld}\n",
		 cdp_sender_status(), (long long)total, (long long)consistent, (long long)len, (long long)cap,
		 (long long)count);
}

/* Sends one record on s; true once the data server acknowledged this very
 * record without error. */
static bool cdp_send_record(struct socket *s, struct cdp_data_record *rec)
{
	struct cdp_ack ack;

	return cdp_exchange(s, OZM_MT_DATA, &rec->seq, (int)sizeof(struct cdp_record_wire) + rec->data_len, &ack) &&
	       ack.seq == rec->seq && ack.error_code == 0;
}

/* Everything recorded by the finish's moment has been sent and acknowledged:
 * nothing of it in any device's change list or reader's hands, nothing
 * queued, no record in hand. The devices are looked at before the queue: a
 * batch leaves a reader's hands only once it is queued. */
static bool cdp_finish_due(const struct cdp_data_record *in_hand, u32 *gen)
{
	unsigned long flags;
	int status;

	*gen = cdp_load_acquire(&cdp_sender.finish_gen);
	if (!cdp_finish_pending() || in_hand || cdp_queue_records() != 0)
		return false;
	spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, flags);
	status = cdp_agent.status;
	spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, flags);
	/* An error drops the queue: what it held was never sent. Without a
	 * task there is nothing to finish. */
	if (status != CDP_AGENT_RUNNING)
		return false;
	if (!cdp_devices_drained(READ_ONCE(cdp_sender.finish_upto)))
		return false;
	return cdp_queue_records() == 0;
}

/* Closes the link of a completed finish and reports it, unless a command
 * called the finish off or asked a new one meanwhile (a new start may have
 * installed another link, which is left alone). The status and the link's
 * flag change in one hold of conn_lock, so the status query never sees the
 * link gone without the finish. */
static void cdp_finish(u32 gen)
{
	struct cdp_conn_info *c = &cdp_sender.cdp_conn;
	struct socket *s = NULL;
	unsigned long flags;
	int cur;

	spin_lock_irqsave(&c->conn_lock, flags);
	if (!cdp_finish_pending() || READ_ONCE(cdp_sender.finish_gen) != gen) {
		spin_unlock_irqrestore(&c->conn_lock, flags);
		return;
	}
	cdp_finish_cancel_locked();
	if (c->sock && c->flag == CDP_CONN_OK) {
		s = c->sock;
		c->ref_count++;
		WRITE_ONCE(c->flag, CDP_CONN_ERROR);
	}
	cur = cdp_sender_status();
	while (cur != CDP_SENDER_ERROR && cur != CDP_SENDER_FINISH) {
		int seen = cmpxchg(&cdp_sender.status, cur, CDP_SENDER_FINISH);

		if (seen == cur)
			break;
		cur = seen;
	}
	spin_unlock_irqrestore(&c->conn_lock, flags);
	/* The socket itself is released by the next stop or start. */
	if (s) {
		cdp_net_shutdown(s);
		release_cdp_conn(s);
	}
	CDP_INFO("[cdp_sender] finish: every change recorded before the stop was sent, link closed.\n");
}

int cdp_send_thread(void *data)
{
	struct cdp_data_record *rec = NULL;
	u32 rec_gen = 0, finish_gen;
	struct socket *s;
	unsigned long flags;
	u64 now;

	(void)data;
	CDP_INFO("CDP sender start.\n");
	for (;;) {
		int status, flag;
		u32 conn_gen;

		if (kthread_should_stop()) {
			unsigned long f;
			s64 len, count, total, consistent;

			spin_lock_irqsave(&cdp_sender.send_lock, f);
			len = cdp_sender.send_queue_len;
			count = cdp_sender.data_record_count;
			total = cdp_sender.total_send_count;
			consistent = cdp_sender.consistency_count;
			spin_unlock_irqrestore(&cdp_sender.send_lock, f);
			CDP_INFO("CDP sender exit, stat[send_queue_len:%lld, data_record_count:%lld, total_send:%lld, consistency:%lld].\n",
				 (long long)len, (long long)count, (long long)total, (long long)consistent);
			break;
		}
		now = cdp_now_us();
		if (now - cdp_sender.last_stat_time >= CDP_STAT_PERIOD_US) {
			cdp_sender_stat_line();
			cdp_sender.last_stat_time = now;
		}

		/* A record of a task that is over never reaches the next
		 * task's connection. */
		if (rec && rec_gen != cdp_task_gen()) {
			free_send_record(rec);
			rec = NULL;
		}
		spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, flags);
		status = cdp_agent.status;
		spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, flags);
		if (status == CDP_AGENT_ERROR) {
			clear_cdp_sending_queue();
			if (rec) {
				free_send_record(rec);
				rec = NULL;
			}
		}

		if (cdp_finish_due(rec, &finish_gen)) {
			cdp_finish(finish_gen);
			continue;
		}

		spin_lock_irqsave(&cdp_sender.cdp_conn.conn_lock, flags);
		flag = cdp_sender.cdp_conn.flag;
		conn_gen = cdp_sender.cdp_conn.conn_gen;
		spin_unlock_irqrestore(&cdp_sender.cdp_conn.conn_lock, flags);
		if (flag != CDP_CONN_OK) {
			cdp_sender_move(CDP_SENDER_TRANSFERING, CDP_SENDER_NETWORK_FAILURE);
			wait_event_interruptible_timeout(cdp_sender.send_queue_full_event,
							 kthread_should_stop() || cdp_conn_flag() == CDP_CONN_OK,
							 msecs_to_jiffies(1000));
			continue;
		}

		status = cdp_sender_status();
		if (status == CDP_SENDER_ERROR) {
			wait_event_interruptible_timeout(cdp_sender.send_queue_full_event, kthread_should_stop(),
							 msecs_to_jiffies(1000));
			continue;
		}
		if (status == CDP_SENDER_INIT || status == CDP_SENDER_NETWORK_FAILURE || conn_gen != cdp_greeted_gen) {
			s = get_cdp_conn();
			if (!s)
				continue;
			if (!send_handshake(s)) {
				CDP_WARN("[cdp_sender] send handshake message failed.\n");
				goto fail;
			}
			CDP_INFO("[cdp_sender] send handshake message ok.\n");
			if (!start_task(s)) {
				CDP_WARN("[cdp_sender] send task start message failed.\n");
				goto fail;
			}
			CDP_INFO("[cdp_sender] send task start message ok.\n");
			if (status != CDP_SENDER_TRANSFERING)
				cdp_sender_move(status, CDP_SENDER_TRANSFERING);
			WRITE_ONCE(cdp_greeted_gen, conn_gen);
			release_cdp_conn(s);
		}

		if (!rec) {
			rec = cdp_take_send_record(&rec_gen);
			if (!rec)
				continue;
		}

		cdp_settle_copy_stamp(rec);
		s = get_cdp_conn();
		if (!s)
			continue;
		if (cdp_conn_changed()) {
			/* Installed since the greeting: greet it first. */
			release_cdp_conn(s);
			continue;
		}
		if (rec->seq == 0) {
			bool stale;

			/* A new task restarts the numbering: a record of an
			 * older one gets none of its numbers. */
			spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, flags);
			stale = rec_gen != cdp_task_gen();
			if (!stale)
				rec->seq = ++seq_no;
			spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, flags);
			if (stale) {
				free_send_record(rec);
				rec = NULL;
				release_cdp_conn(s);
				continue;
			}
		}
		if (rec->time_stamp)
			rec->time_stamp = cdp_now_us();
		if (cdp_send_record(s, rec)) {
			free_send_record(rec);
			rec = NULL;
			release_cdp_conn(s);
			continue;
		}
		CDP_WARN("[cdp_sender] send data record failed.\n");
fail:
		cdp_set_network_error(s);
		release_cdp_conn(s);
		status = cdp_sender_status();
		if (status != CDP_SENDER_ERROR)
			cdp_sender_move(status, CDP_SENDER_NETWORK_FAILURE);
	}
	if (rec)
		free_send_record(rec);
	return 0;
}
