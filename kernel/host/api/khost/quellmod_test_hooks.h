/*
 * Test-only entry points into the hosted module, in plain C types. They run
 * the module's own functions on the calling thread.
 */
#ifndef KHOST_QUELLMOD_TEST_HOOKS_H
#define KHOST_QUELLMOD_TEST_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The moment the first device joins an empty list (a task begins). */
void qm_test_task_begin(void);
/* Queues one data record as the write path will: device path, byte offset,
 * data, consistency time stamp (0: none). Gives add_send_record's result. */
int qm_test_queue_record(const char *vol_path, unsigned long long offset, const void *data, int len,
			 unsigned long long time_stamp);
/* The same, from a producer that read the sender's status before a stop
 * set it to error: the record goes into the queue whatever the status now. */
int qm_test_queue_record_checked_before_stop(const char *vol_path, unsigned long long offset, const void *data,
					     int len);
/* SEND_START with this 856-byte body, run on the calling thread as in the
 * sending process's context: start_sender's result. */
int qm_test_send_start(const void *body, int len);
/* The reader's settle rule: 1 when it holds the reader back (count records
 * now, last_seen at the last look, times in jiffies). */
int qm_test_settle_holds(unsigned int count, unsigned int last_seen, unsigned long now, unsigned long last_batch);
int qm_test_agent_status(void);
int qm_test_agent_error(void);
int qm_test_sender_status(void);
int qm_test_conn_flag(void);
/* Producers asleep (or readying to sleep) in the wait for room in the send
 * queue: a wake from then on reaches them. */
int qm_test_room_waiters(void);
/* A finish asked by SEND_STOP has not completed yet. */
int qm_test_finish_pending(void);
long long qm_test_queue_records(void);
long long qm_test_queue_bytes(void);
/* The batches the readers have taken since the sender began, each decided a
 * consistency point or not, and (points set) how many were one. */
long long qm_test_batches_decided(long long *points);
int qm_test_cache_mode(void);
long long qm_test_cache_capacity(void);
void qm_test_set_agent_error(int code);
/* The agent's status and error as a load leaves them (no task yet): what
 * no command restores once a task stop has marked the agent cancelled. */
void qm_test_clear_agent_status(void);

/* The data-server link's task parameters as a SEND_START would set them,
 * without connecting. */
void qm_test_set_task(const char *uuid, const char *name, const char *storage_path, int task_id,
		      long long snap_time, int is_cdp, int module_type, int enable_crypto);
void qm_test_set_packet_magic(unsigned int magic);
unsigned int qm_test_packet_magic(void);

/* The transport and frame functions on a connected socket the test owns
 * (it stays open). */
int qm_test_request_auth(int fd, unsigned int *magic);
int qm_test_cdp_send(int fd, const void *buf, int len);
int qm_test_cdp_recv(int fd, void *buf, int len);
int qm_test_cdp_send_bio(int fd, void *pages, const int *offsets, const int *lens, int vcnt, int idx);
/* cdp_send (send 1) or cdp_recv (send 0) as the module's sender thread
 * runs them. */
int qm_test_cdp_io_as_sender(int fd, int send, void *buf, int len);
int qm_test_set_timeout(int fd, int which, long ms, long long *sec, long long *usec);
/* Builds a frame; copies at most cap bytes of it and gives its length. */
int qm_test_construct_packet(int type, const void *payload, int n, void *out, int cap);
int qm_test_send_msg(int fd, int type, const void *payload, int n);
/* Gives the received body length, or -1; copies at most cap bytes. */
int qm_test_recv_msg(int fd, int max_body, void *out, int cap);
int qm_test_recv_ack(int fd, int *error_code, unsigned long long *seq);
int qm_test_parse_ack(const char *text, int len, int *error_code, unsigned long long *seq);
int qm_test_send_handshake(int fd);
int qm_test_start_task(int fd);
/* Sleeps msecs under a spin lock: must abort the program. */
void qm_test_sleep_under_spinlock(void);
/* Holds a mutex that a request function has taken and allocates with
 * GFP_KERNEL (noio 0: must abort the program) or GFP_NOIO (noio 1: fine). */
void qm_test_alloc_under_io_lock(int noio);
/* A __vmalloc(GFP_NOIO) inside a request function, within the task's no-I/O
 * scope when noio_scope is set (3.9 on; -1 where the kernel has none). */
int qm_test_vmalloc_in_request_fn(int noio_scope);
/* 1 when a kmalloc of size bytes succeeds (it is freed again). */
int qm_test_kmalloc_succeeds(unsigned long size);
/* A pool of min_nr 48-byte slab objects while the slab allocator fails:
 * how many GFP_NOWAIT takes succeed, whether one succeeds after a free, and
 * whether a GFP_NOIO take waits for an element given back from completion
 * context (each 1, or -1 when the pool could not be made). */
void qm_test_mempool(int min_nr, int *while_failing, int *after_free, int *waited_for_free);
/* Sleeps msecs in completion (interrupt) context: must abort the program. */
void qm_test_sleep_in_completion_context(void);

/* ---- monitored devices ---- */
/* MONITOR_START of one path, as the command runs it: its result. */
int qm_test_monitor_start(const char *path);
/* Removes the device of the path (a later start of it replaces it). */
void qm_test_monitor_remove(const char *path);
int qm_test_device_count(void);

struct qm_test_dev_info {
	int status;
	int mode;
	long long inc, conflict, inconsistent, dedup;
	unsigned long long bitmap_len;
	unsigned long long start_sector, nr_sects;
	int ref_count;
	int inflight;
	int force_consistency;
	int writer_count;
	/* The kernel's clock when the reader last made a consistency point
	 * (0: none yet), and now, in jiffies. */
	unsigned long long last_point_jiffies, jiffies_now;
};
/* 0 and out filled when the path is monitored, -1 otherwise. */
int qm_test_device_info(const char *path, struct qm_test_dev_info *out);

struct qm_test_inc_record {
	unsigned long long inc_id;
	unsigned long long sector_offset;
	unsigned int sector_len;
	int write_end_flag;
};
enum { QM_LIST_INC = 0, QM_LIST_CONFLICT, QM_LIST_INCONSISTENT, QM_LIST_DEDUP };
/* Copies up to cap records of one list; gives the list's length. */
int qm_test_device_records(const char *path, int list, struct qm_test_inc_record *out, int cap);
/* The sector's bit in the device's bitmap (-1: beyond it). */
int qm_test_bitmap_bit(const char *path, unsigned long long sector);

#ifdef __cplusplus
}
#endif

#endif
