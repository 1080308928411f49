/*
 * Byte layouts the module shares with its peers: the agent's netlink commands
 * and the frames of the data-server link. Host byte order (little-endian);
 * every structure is naturally aligned, so no packing is needed, and the
 * checks at the end keep the sizes and offsets the peers rely on.
 */
#ifndef QUELLMOD_WIRE_H
#define QUELLMOD_WIRE_H

#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/stddef.h>

/* ---- netlink commands from the agent ---- */
/* The request and reply layouts are the agent's own header, built by both. */
#include "cdp_netlink_msg.h"

/* MONITOR_STOP's body: the task id, logged only. */
struct monitor_stop_msg {
	s32 task_id;
};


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

/* The sizes and offsets the peers rely on. BUILD_BUG_ON works only inside a
 * function on these kernels (and their compilers have no _Static_assert):
 * module init calls this, so a wrong layout fails the build. */
static inline void cdp_check_wire_layout(void)
{
	BUILD_BUG_ON(sizeof(struct packet_header) != 8);
	BUILD_BUG_ON(sizeof(struct monitor_start_msg) != 264);
	BUILD_BUG_ON(offsetof(struct monitor_start_msg, path) != 136);
	BUILD_BUG_ON(sizeof(struct send_start_msg) != 856);
	BUILD_BUG_ON(offsetof(struct send_start_msg, server_ip) != 8);
	BUILD_BUG_ON(offsetof(struct send_start_msg, client_uuid) != 24);
	BUILD_BUG_ON(offsetof(struct send_start_msg, storage_path) != 64);
	BUILD_BUG_ON(offsetof(struct send_start_msg, name) != 576);
	BUILD_BUG_ON(offsetof(struct send_start_msg, snap_time) != 832);
	BUILD_BUG_ON(offsetof(struct send_start_msg, enable_crypto) != 848);
	BUILD_BUG_ON(sizeof(struct set_cache_size_msg) != 8);
	BUILD_BUG_ON(sizeof(struct cdp_packet_header) != CDP_PACKET_HEADER_LEN);
	BUILD_BUG_ON(sizeof(struct cdp_module_header) != CDP_MODULE_HEADER_LEN);
	BUILD_BUG_ON(sizeof(struct cdp_packet) != CDP_FRAME_HEAD_LEN);
	BUILD_BUG_ON(sizeof(struct cdp_record_wire) != 296);
	BUILD_BUG_ON(sizeof(struct AuthData) != 32);
}

#endif
