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
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 37)
#include <linux/atomic.h>
#else
#include <asm/atomic.h>
#endif
#include <linux/net.h>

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
	u32 task_gen;
};

extern struct quellmod_resources cdp_agent;
extern u64 inc_id;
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
/* 1 when an AES key was given at load. */
int cdp_have_key(void);

/* ---- monitored devices ---- */
int cdp_add_filter(struct monitor_start_msg *msg);
void cdp_remove_all_filter(void);
/* Copies the path of the first monitored device whose disk is going away;
 * 0 when none is. */
int cdp_find_offline_device(char *path, size_t len);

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
_Static_assert(offsetof(struct cdp_data_record, seq) == 24, "record head");
_Static_assert(sizeof(struct cdp_data_record) == 320, "record head size");

void cdp_sender_init(void);
void cdp_sender_task_begin(void);
int cdp_send_thread(void *data);
int add_send_record(struct cdp_data_record *rec);
struct cdp_data_record *get_send_record(void);
void clear_cdp_sending_queue(void);
void free_send_record(struct cdp_data_record *rec);
struct socket *get_cdp_conn(void);
void release_cdp_conn(struct socket *s);
void cdp_set_network_error(struct socket *s);
int start_sender(struct send_start_msg *msg);
void stop_sender(int skip_cache);
void stop_cdp_sender(void);

/* ---- kernel TCP transport ---- */
/* Send and receive time-out of the data-server link. */
#define CDP_NET_TIMEOUT_MS 30000
struct socket *cdp_net_connect(const char *ip, int port);
int cdp_net_set_timeout(struct socket *s, int which, long ms);
int cdp_send(struct socket *s, const void *data, size_t len, int flags);
int cdp_recv(struct socket *s, void *buf, size_t len, int flags);
void cdp_net_shutdown(struct socket *s);
void cdp_net_release(struct socket *s);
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
