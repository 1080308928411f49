/*
 * Byte layouts the module shares with its peers: the agent's netlink commands
 * and the frames of the data-server link. Host byte order (little-endian);
 * every structure is naturally aligned, so no packing is needed, and the
 * asserts below keep the sizes and offsets the peers rely on.
 */
#ifndef QUELLMOD_WIRE_H
#define QUELLMOD_WIRE_H

#include <linux/types.h>
#include <linux/stddef.h>

/* ---- netlink commands from the agent ---- */
#define NETLINK_CDP 31
#define CDP_NL_MSG_REQUEST 17
#define CDP_NL_MSG_REPLY 18

enum MONITOR_CMD {
	MONITOR_START = 5,
	MONISTOR_GET_STATUS = 6,
	MONITOR_STOP = 7,
	SEND_START = 8,
	SEND_STOP = 9,
	UPDATE_CACHE_MODE = 10,
	UPDATE_CACHE_SIZE = 11,
};

enum CDP_ERROR_CODE {
	CDP_ERROR_SUCCESS = 0,
	CDP_ERROR_FAILURE = 1,
	CDP_ERROR_NETWORK_FAILURE = 2,
	CDP_ERROR_INIT_FILTER_FAILED = 3,
	CDP_ERROR_OPEN_DEV_FAILED = 4,
	CDP_ERROR_READ_FAILED = 5,
	CDP_ERROR_DISK_OFFLINE = 6,
	CDP_ERROR_USER_CANCEL = 7,
	CDP_ERROR_BUFFER_OVERFLOW = 8,
	CDP_ERROR_NO_MEMORY = 9,
};

enum CDP_AGENT_STATUS {
	CDP_AGENT_INIT = 0,
	CDP_AGENT_RUNNING = 1,
	CDP_AGENT_NETWORK_FAILURE = 2,
	CDP_AGENT_ERROR = 3,
	CDP_AGENT_FINISH = 4,
};

enum CDP_CACHE_MODE {
	CDP_CACHE_MODE_UNKNOWN = 0,
	CDP_CACHE_MODE_META = 1,
	CDP_CACHE_MODE_DATA = 2,
};

struct packet_header {
	u32 op_code;
	s32 reserved;
};

struct monitor_start_msg {
	s32 task_id;
	s32 reserved;
	char buffer_path[128];
	char path[128];
};

struct monitor_stop_msg {
	s32 task_id;
};

struct send_start_msg {
	s32 task_id;
	s32 server_port;
	char server_ip[16];
	char client_uuid[40];
	char storage_path[512];
	char name[256];
	s64 snap_time;
	s32 is_cdp;
	s32 module_type;
	s32 enable_crypto;
	s32 reserved;
};

struct send_stop_msg {
	s32 skip_cache;
	s32 reserved;
};

struct set_cache_mode_msg {
	s32 cache_mode;
	s32 reserved;
};

struct set_cache_size_msg {
	s64 cache_size;
};

struct cmd_ret_value {
	s32 err;
	s32 reserved;
};

_Static_assert(sizeof(struct packet_header) == 8, "packet_header");
_Static_assert(sizeof(struct monitor_start_msg) == 264, "monitor_start_msg");
_Static_assert(offsetof(struct monitor_start_msg, path) == 136, "monitor_start_msg.path");
_Static_assert(sizeof(struct send_start_msg) == 856, "send_start_msg");
_Static_assert(offsetof(struct send_start_msg, server_ip) == 8, "send_start_msg.server_ip");
_Static_assert(offsetof(struct send_start_msg, client_uuid) == 24, "send_start_msg.client_uuid");
_Static_assert(offsetof(struct send_start_msg, storage_path) == 64, "send_start_msg.storage_path");
_Static_assert(offsetof(struct send_start_msg, name) == 576, "send_start_msg.name");
_Static_assert(offsetof(struct send_start_msg, snap_time) == 832, "send_start_msg.snap_time");
_Static_assert(offsetof(struct send_start_msg, enable_crypto) == 848, "send_start_msg.enable_crypto");
_Static_assert(sizeof(struct set_cache_size_msg) == 8, "set_cache_size_msg");

/* ---- frames of the data-server link ---- */
#define CDP_PACKET_HEADER_LEN 56
#define CDP_MODULE_HEADER_LEN 24
#define CDP_MSG_HEADER_LEN 8
#define CDP_BODY_HEAD_LEN (CDP_MODULE_HEADER_LEN + CDP_MSG_HEADER_LEN) /* 32 */
#define CDP_FRAME_HEAD_LEN (CDP_PACKET_HEADER_LEN + CDP_BODY_HEAD_LEN)  /* 88 */
#define CDP_UUID_LEN 40
#define CDP_CRYPT_LEN 48
#define CDP_REPLY_MAGIC 0xFEFCFEFCu
#define CDP_FLAG_ENCRYPTED 2
#define CDP_ACK_TEXT_MAX 1024

enum OzmMessageType {
	OZM_MT_HANDSHAKE = 1,
	OZM_MT_CONTROL = 2,
	OZM_MT_ACK = 3,
	OZM_MT_DATA = 4,
};
#define OZM_MT_CDP 8
#define OZM_CT_CDP_AGENT 8

struct cdp_packet_header {
	char uuid[CDP_UUID_LEN];
	u64 sequence_num;
	u32 magic_num;
	u32 body_len_flag; /* body_len in bits 0-27 (signed), flag in bits 28-31 */
};

struct cdp_module_header {
	u32 module_version;
	u8 module_type;
	u8 source;
	u8 destination;
	u8 _reserved1;
	u64 operation_id;
	u32 _reserved2;
	u32 body_len;
};

struct cdp_msg_header {
	u32 type;
	u32 len;
};

struct cdp_packet {
	struct cdp_packet_header pkt;
	struct cdp_module_header module;
	struct cdp_msg_header msg;
	unsigned char payload[];
};

/* Head of every data record on the wire, followed by data_len bytes. */
struct cdp_record_wire {
	u64 seq;
	char vol_name[256];
	u64 md5;
	u64 time_stamp;
	u64 offset;
	s32 task_id;
	s32 data_len;
};

_Static_assert(sizeof(struct cdp_packet_header) == CDP_PACKET_HEADER_LEN, "packet header");
_Static_assert(sizeof(struct cdp_module_header) == CDP_MODULE_HEADER_LEN, "module header");
_Static_assert(sizeof(struct cdp_packet) == CDP_FRAME_HEAD_LEN, "frame head");
_Static_assert(sizeof(struct cdp_record_wire) == 296, "data record head");

static inline int cdp_body_len_of(u32 word)
{
	/* 28-bit signed length */
	return (int)(word << 4) >> 4;
}
static inline u32 cdp_flag_of(u32 word) { return word >> 28; }
static inline u32 cdp_body_word(int body_len, u32 flag)
{
	return ((u32)body_len & 0x0FFFFFFFu) | (flag << 28);
}

/* ---- authentication frame ---- */
#define CDP_AUTH_MAGIC 0xEFCFEFCFu
enum AUTH_CRYPTO_TYPE {
	AUTH_CRYPTO_RAW = 1,
	AUTH_CRYPTO_DIGEST = 2,
	AUTH_CRYPTO_AES = 4,
};
struct AuthHeader {
	u32 auth_magic;
	u32 rand_factor;
	u32 crypto_type;
	s32 data_len;
};
struct AuthRequest {
	u32 rand_factor;
	u32 timestamp;
	u32 rand_reserved1;
	u32 rand_reserved2;
};
struct AuthResponse {
	u32 req_rand_factor;
	u32 rand_factor;
	u32 packet_magic;
	u32 req_timestamp;
};
struct AuthData {
	struct AuthHeader header;
	union {
		struct AuthRequest request;
		struct AuthResponse response;
	} body;
};
_Static_assert(sizeof(struct AuthData) == 32, "AuthData");

#endif
