/*
 * quellmod: module-wide state, the logging rule and the operations the parts
 * of the module call on each other.
 */
#ifndef QUELLMOD_H
#define QUELLMOD_H

#include <linux/version.h>
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/mutex.h>
#include <linux/wait.h>
#include <linux/sched.h>
#include <linux/net.h>
#include <linux/uio.h>
#include <linux/blkdev.h>
#include <linux/dm-io.h>

#include "quellmod_compat.h"
#include "quellmod_wire.h"

/* ---- logging ---- */
int cdp_get_log_level(void);
void cdp_set_log_level(int level);

#define cdp_log_gated(level, kind, gate, fmt, ...)                                          \
	do {                                                                                \
		if (cdp_get_log_level() > (gate))                                          \
			printk(level kind "(%s:%d) " fmt, __func__, __LINE__, ##__VA_ARGS__); \
	} while (0)
#define CDP_DEBUG(fmt, ...) cdp_log_gated(KERN_INFO, "cdp debug:", 3, fmt, ##__VA_ARGS__)
#define CDP_INFO(fmt, ...) cdp_log_gated(KERN_INFO, "cdp info:", 2, fmt, ##__VA_ARGS__)
#define CDP_ERROR(fmt, ...) cdp_log_gated(KERN_ERR, "cdp error:", 2, fmt, ##__VA_ARGS__)
#define CDP_WARN(fmt, ...) cdp_log_gated(KERN_WARNING, "cdp warning:", 1, fmt, ##__VA_ARGS__)

/* ---- module-wide state ---- */
struct cdp_task_info {
	int task_id;
	int is_cdp;
	char client_uuid[40];
	char client_name[256];
	char storage_path[512];
	s64 snap_time;
	char server_ip[16];
	u16 server_port;
	int module_type;
	int enable_crypto;
};

struct quellmod_resources {
	struct list_head filter_dev_head;
	int filter_dev_count;
	int status;
	int err_code;
	int log_level;
	int cache_mode;
	spinlock_t cdp_monitor_lock;
	unsigned long lock_flag;
	struct cdp_task_info task_info;
	/* Bumped at every task stop and every task start: a record taken under
	 * an older value belongs to a task that is over. */
	atomic_t task_gen;
	/* Bumped whenever a device joins or leaves the list, under
	 * cdp_monitor_lock: a walk that lets go of the lock between devices
	 * knows whether the list stayed the same. */
	u32 dev_list_gen;
};

extern struct quellmod_resources cdp_agent;
/* The last change-record id handed out. */
extern atomic64_t inc_id;
extern u64 seq_no;
extern u32 packet_magic;

u64 get_inc_id(void);
void cdp_set_agent_error(int code);
int cdp_get_status(void);
int cdp_stop_task(void);
int cdp_set_cache_mode(int mode);
int cdp_set_cache_size(s64 size);
/* The first device joins an empty list: a new task begins. */
void cdp_task_begin(void);
u32 cdp_task_gen(void);
/* A task is over (stopped, or its queue dropped for a new one). */
void cdp_bump_task_gen(void);
/* 1 when an AES key was given at load. */
int cdp_have_key(void);

/* ---- monitored devices ---- */
enum CDP_READER_STATUS {
	CDP_READER_INIT = 0,
	CDP_READER_RUNNING = 1,
	CDP_READER_ERROR = 2,
	CDP_READER_SLEEP = 3,
};

enum CDP_IO_HIT_FLAG {
	CDP_HIT_NONE = 0,
	CDP_HIT_DISK = 1,
	CDP_HIT_VOL = 2,
};

/* A change record; also the conflict, inconsistent and dedup records. */
struct _inc_record {
	struct list_head record_entry;
	u64 inc_id;
	u64 sector_offset;
	u32 sector_len;
	int write_end_flag;
	/* The next record made for the same bio (a large discard is cut into
	 * several), marked at the same completion. */
	struct _inc_record *bio_next;
	/* A change record: on its device's same_range bucket of its offset
	 * while it is pending. */
	struct list_head same_entry;
};

/* Buckets of pending change records by offset, a device's. */
#define CDP_SAME_RANGE_BUCKETS 4096

struct filter_dev;
struct cdp_bio_end_param {
	bio_end_io_t *old_bio_end_fn;
	void *old_bio_private;
	struct _inc_record *inc_record;
	struct filter_dev *fdev;
	/* The write's data went to the send queue as a copy, of the sectors
	 * [copy_off, copy_off + copy_len) of the device, with id copy_id. */
	bool copied;
	u64 copy_off;
	u32 copy_len;
	u64 copy_id;
	/* A copy the disk failed: on the device's failed_copies. */
	struct list_head failed_entry;
	/* The copy's data record, on the sender's copy_holds until the write
	 * completes: its time stamp stands only for a write the disk took. */
	struct list_head hold_entry;
	struct cdp_data_record *copy_rec;
};

struct dev_writer_wait_info {
	int writer_count;
	u64 wait_start_time;
	spinlock_t wait_lock;
};

/* Locking of a device. mode_lock comes before fdev_lock; both are mutexes.
 * A writer takes mode_lock to choose how to record its write, and fdev_lock
 * to file change records and across the disk's own request function. The
 * reader takes fdev_lock alone to take a batch and read it back; it takes
 * mode_lock (then fdev_lock) only to file the change record of a copied
 * write the disk failed, reading nothing meanwhile, so that a writer
 * deciding whether to copy sees either the failure or its record. The
 * finish's drain check takes both, in the same order. The spin locks
 * (cdp_monitor_lock, wait_lock, failed_lock, send_lock, conn_lock) are each
 * taken alone and never held while sleeping; failed_lock and send_lock are
 * also taken by completions, in interrupt context. */
struct filter_dev {
	struct list_head filter_entry;
	int status;
	int mode;
	struct mutex mode_lock;
	char path[128];
	struct dm_io_client *cdp_io_client;
	make_request_fn *old_fn;
	sector_t start_sector;
	sector_t nr_sects;
	struct block_device *cdp_bd;
	atomic_t _ref_count;
	/* Hooked bios whose completion has not run yet: removal waits for
	 * them, so no completion meets freed records or unloaded code. */
	atomic_t inflight;
	wait_queue_head_t inflight_event;
	/* Copied writes whose completion has not run yet (at most one): the
	 * reader reads nothing back while one may still land on the disk
	 * after the read. None is copied while a change record is pending or
	 * another copy is in flight. */
	atomic_t copies_inflight;
	/* Copied writes the disk failed, noted by their completion (under
	 * failed_lock, a spin lock: completions run in interrupt context)
	 * for the reader, which files a change record over each so that the
	 * disk's contents replace the copy. copies_failed counts them until
	 * that record is listed; none is copied meanwhile. */
	spinlock_t failed_lock;
	struct list_head failed_copies;
	atomic_t copies_failed;
	/* Change records to be taken before a batch may be a consistency
	 * point again: every record pending when the last failed copy's
	 * record was filed. Under fdev_lock. */
	s64 hold_records;
	/* Pending change records without an id (made while the sender had no
	 * task): they have no conflict records, so no batch with an id is a
	 * consistency point while one is pending. Under fdev_lock. */
	s64 unnumbered_records;
	/* One byte per 4 KiB block: how many pending change records cover
	 * it (cdp_bitmap_look). */
	u8 *inc_record_bitmap;
	u64 inc_record_bitmap_len;
	struct list_head inc_record_list;
	/* The pending change records by their offset (CDP_SAME_RANGE_BUCKETS
	 * of them), so the reader finds those over the very sectors it reads
	 * back without a walk of the list. Under fdev_lock. */
	struct list_head *same_range;
	struct list_head conflict_record_list;
	struct list_head inconsistent_record_list;
	struct list_head dedup_record_list;
	s64 inc_record_count;
	s64 conflict_record_count;
	s64 inconsistent_record_count;
	s64 dedup_inc_record_count;
	struct mutex fdev_lock;
	wait_queue_head_t read_event;
	struct task_struct *read_thread;
	struct dev_writer_wait_info wait_info;
	u64 last_consistent_time;
	/* jiffies at the last consistency point: the forced-point rule counts
	 * its minute on this clock, which a wall-clock step cannot move. */
	unsigned long last_consistent_jiffies;
	bool force_consistency;
	/* jiffies when forcing began; whether the reader said that the point
	 * is late (once a forcing). */
	unsigned long force_since_jiffies;
	bool force_late_told;
	u64 last_stat_time;
	/* The reader has taken change records off the list and not yet queued
	 * their data: set under fdev_lock, cleared once the batch is queued. */
	int batch_in_hand;
	/* A block's count in inc_record_bitmap stuck at its top: the map is
	 * cleared, a piece at a time, while the change list is empty; the
	 * next block to clear is unstick_from. Under fdev_lock. */
	bool bitmap_stuck;
	bool unsticking;
	u64 unstick_from;
};

#define CDP_SECTOR_ALIGN 8
#define CDP_MAX_INC_RECORDS 0xFFFFFFLL
/* Longest change record, and longest data copy of a write: a data record
 * of more would not fit the largest body a data server takes. */
#define CDP_MAX_RECORD_SECTORS 512

int cdp_add_filter(struct monitor_start_msg *msg);
void stop_filter_bypath(const char *path);
void cdp_remove_all_filter(void);
void cdp_remove_filter(struct filter_dev *fdev);
bool check_if_last_part_for_same_disk(struct request_queue *q, const char *path);
int get_fdev_status(struct filter_dev *fdev);
void set_fdev_status(struct filter_dev *fdev, int status);
void cdp_bio_end_fn(struct bio *bio, int error);
u64 cdp_now_us(void);

/* ---- write interception ---- */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 2, 0)
void cdp_agent_request(struct request_queue *q, struct bio *bio);
#else
int cdp_agent_request(struct request_queue *q, struct bio *bio);
#endif
bool cdp_dmio(void *buffer, sector_t offset, sector_t count, struct filter_dev *fdev);
bool add_conflict_record(struct filter_dev *fdev, u64 inc_id, u64 sector_offset, u32 sector_len);
/* The pending-record counts of the 4 KiB blocks of [off, off + len): gives
 * how many blocks no pending record covers; *old gets how many one does,
 * *stuck whether a count among them sticks at its top. */
u64 cdp_bitmap_look(struct filter_dev *fdev, u64 off, u32 len, u64 *old, bool *stuck);
/* One more (cdp_bitmap_clear: one less) pending record covers the blocks. */
void cdp_bitmap_mark(struct filter_dev *fdev, u64 off, u32 len);
void cdp_bitmap_clear(struct filter_dev *fdev, u64 off, u32 len);
/* Clears a piece of a map with stuck counts while no change record is
 * pending; true when more is left to clear. Called with fdev_lock held. */
bool cdp_bitmap_unstick(struct filter_dev *fdev);

/* Lists a change record as pending, at the change list's tail (head: at
 * its head). Called with fdev_lock held. */
void cdp_list_change(struct filter_dev *fdev, struct _inc_record *rec, bool head);

/* ---- reader threads ---- */
int cdp_dev_read_thread(void *data);
struct _inc_record *get_dev_inc_record(struct filter_dev *fdev);
void find_and_del_inconsistent_record(struct filter_dev *fdev, u64 id);
/* Whether the reader waits for the change list to settle: count records
 * now, last_seen at the last look, times in jiffies. */
bool cdp_settle_holds(u32 count, u32 last_seen, unsigned long now, unsigned long last_batch);
/* Copies the path of the first monitored device whose disk is going away;
 * 0 when none is. */
int cdp_find_offline_device(char *path, size_t len);
/* No monitored device holds a change recorded up to id upto (id 0 counts
 * as such), in its change list or in its reader's hands, and no writer is
 * inside the write hook with one. Takes each device's locks in turn. */
bool cdp_devices_drained(u64 upto);

/* ---- send queue and sender ---- */
enum CDP_CONN_FLAG {
	CDP_CONN_ERROR = 0,
	CDP_CONN_OK = 1,
};

enum CDP_SENDER_STATUS {
	CDP_SENDER_INIT = 0,
	CDP_SENDER_TRANSFERING = 1,
	CDP_SENDER_NETWORK_FAILURE = 2,
	CDP_SENDER_ERROR = 3,
	CDP_SENDER_FINISH = 4,
};

struct cdp_conn_info {
	struct socket *sock;
	int ref_count;
	int flag;
	spinlock_t conn_lock;
	unsigned long lock_flag;
	/* Counts installed connections, so the thread knows when it has not
	 * yet greeted the one installed now. */
	u32 conn_gen;
};

struct cdp_sender_info {
	struct cdp_conn_info cdp_conn;
	int status;
	s64 total_send_count;
	s64 consistency_count;
	u64 last_stat_time;
	struct list_head send_queue_head;
	s64 send_queue_len;
	s64 data_record_count;
	s64 send_queue_capacity;
	wait_queue_head_t send_queue_full_event;
	wait_queue_head_t send_queue_empty_event;
	spinlock_t send_lock;
	unsigned long lock_flag;
	struct task_struct *send_thread;
	/* SEND_STOP with skip_cache 0 asks the sender to finish: every change
	 * recorded up to change-record id finish_upto (the last id handed out
	 * at the stop) goes to the data server, then the link is closed and the
	 * status becomes CDP_SENDER_FINISH. Written under conn_lock. */
	int finish_req;
	u64 finish_upto;
	/* Counts finish requests: a finish found complete is closed only if
	 * no newer one was asked meanwhile. */
	u32 finish_gen;
	/* Copied writes whose completion has not run, each with its data
	 * record (cdp_bio_end_param.hold_entry), under send_lock; woken at
	 * each completion. */
	struct list_head copy_holds;
	wait_queue_head_t copy_hold_event;
};

extern struct cdp_sender_info cdp_sender;

#define CDP_SEND_QUEUE_CAPACITY 0x5000000LL
#define CDP_CACHE_SIZE_MIN 0x100001LL
#define CDP_CACHE_SIZE_MAX 0x3FFFFFFFLL

struct cdp_data_record {
	struct list_head send_queue_entry;
	u64 inc_id;
	u64 seq;
	char vol_name[256];
	u64 md5;
	u64 time_stamp;
	u64 offset;
	s32 task_id;
	s32 data_len;
	unsigned char data[];
};
/* The record's head from seq on is the wire's data-record head. */
static inline void cdp_check_record_layout(void)
{
	BUILD_BUG_ON(offsetof(struct cdp_data_record, seq) != 24);
	BUILD_BUG_ON(sizeof(struct cdp_data_record) != 320);
	BUILD_BUG_ON(sizeof(struct cdp_data_record) - offsetof(struct cdp_data_record, seq) !=
		     sizeof(struct cdp_record_wire));
}

/* ---- memory of the write path ---- */
int cdp_mem_init(void);
void cdp_mem_exit(void);
/* A zeroed change record; none when neither the allocator nor the reserve
 * has one. Never waits. */
struct _inc_record *cdp_inc_record_alloc(void);
void cdp_inc_record_free(struct _inc_record *rec);
/* A zeroed completion parameter; may wait for a write to complete. */
struct cdp_bio_end_param *cdp_bio_param_alloc(void);
void cdp_bio_param_free(struct cdp_bio_end_param *param);
/* The write path's data record for a copy of data_len bytes, its head
 * zeroed and data_len set; none when the allocator refuses or the copy is
 * larger than the write path takes (cdp_data_record_copyable). */
struct cdp_data_record *cdp_data_record_alloc(u32 data_len);
bool cdp_data_record_copyable(u64 data_len);

void cdp_sender_init(void);
void cdp_sender_task_begin(void);
int cdp_send_thread(void *data);
int add_send_record(struct cdp_data_record *rec);
/* add_send_record whose wait for room also ends (refused, -1, the record
 * freed) once stop(arg) is true. */
int add_send_record_until(struct cdp_data_record *rec, int (*stop)(void *), void *arg);
/* Queues the record only when there is room now: 0 queued, 1 full (the
 * record stays the caller's), -1 the sender is in error (freed). */
int try_add_send_record(struct cdp_data_record *rec);
/* The copy rec of a write on its way to the disk keeps its time stamp only
 * if the write completes without error: hold it until then. */
void cdp_copy_hold(struct cdp_bio_end_param *param, struct cdp_data_record *rec);
/* The write of a held copy completed with error (0: none). */
void cdp_copy_release(struct cdp_bio_end_param *param, int error);
/* rec is freed: no completion is to touch it. */
void cdp_copy_forget(struct cdp_data_record *rec);
/* Twice the queued bytes fit in the capacity. */
int cdp_queue_half_empty(void);
int cdp_sender_is(int status);
void cdp_sender_count_batch(int consistent);
void cdp_wake_producers(void);
struct cdp_data_record *get_send_record(void);
void clear_cdp_sending_queue(void);
void free_send_record(struct cdp_data_record *rec);
struct socket *get_cdp_conn(void);
void release_cdp_conn(struct socket *s);
void cdp_set_network_error(struct socket *s);
int start_sender(struct send_start_msg *msg);
/* skip_cache 0: finish (the link stays until every change recorded so far
 * is sent; the call itself returns at once); otherwise cut the link now. */
void stop_sender(int skip_cache);
/* A finish was asked for and has not yet completed. */
int cdp_finish_pending(void);
/* A finish is pending and the change record of this id was made after the
 * stop: it waits for the next connection. */
bool cdp_finish_holds_back(u64 id);
/* The change record of this id was made by the moment upto. */
static inline bool cdp_recorded_by(u64 id, u64 upto)
{
	return id == 0 || id <= upto;
}
void stop_cdp_sender(void);

/* ---- kernel TCP transport ---- */
/* Send and receive time-out of the data-server link. */
#define CDP_NET_TIMEOUT_MS 30000
struct socket *cdp_net_connect(const char *ip, int port);
int cdp_net_set_timeout(struct socket *s, int which, long ms);
int cdp_send(struct socket *s, const void *data, size_t len, int flags);
#define CDP_SEND_VECS 2
int cdp_sendv(struct socket *s, const struct kvec *vec, int nvec, size_t len, int flags);
int cdp_recv(struct socket *s, void *buf, size_t len, int flags);
void cdp_net_shutdown(struct socket *s);
void cdp_net_release(struct socket *s);
int cdp_send_page(struct socket *s, struct page *page, int offset, size_t len, int flags);
int cdp_send_bio(struct bio *bio, struct socket *s);
bool RequestAuth(struct socket *s, u32 *magic);

/* ---- data-server frames ---- */
struct cdp_ack {
	int error_code;
	u64 seq;
};
struct cdp_packet *construct_packet(int type, const void *payload, int n);
bool send_msg(struct socket *s, struct cdp_packet *frame);
void *recv_msg(struct socket *s, int max_body, int *body_len);
bool recv_ack(struct socket *s, struct cdp_ack *ack);
int ParseAck(const char *text, int len, int *error_code, u64 *seq);
/* Sends one frame and receives its acknowledgement. */
bool cdp_exchange(struct socket *s, int type, const void *payload, int n, struct cdp_ack *ack);
bool send_handshake(struct socket *s);
bool start_task(struct socket *s);
/* Longest JSON-escaped form of a text of n characters. */
#define CDP_JSON_ESCAPED_MAX(n) ((n) * 6)
size_t cdp_json_escape(char *dst, size_t cap, const char *src);

#endif
