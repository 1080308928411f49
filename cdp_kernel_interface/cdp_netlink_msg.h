/*
 * The netlink command channel between the agent and the kernel module: one
 * 1,040-byte request (netlink type 17) and one reply (type 18) per command.
 * Written by the agent, read by the module; plain C so both sides build it.
 *
 * All fields are in host byte order. Every structure has natural alignment
 * and no padding; the sizes are pinned below for C++ builds.
 */
#ifndef CDP_NETLINK_MSG_H
#define CDP_NETLINK_MSG_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdint.h>
#endif

/* The module's netlink protocol; the kernel side listens on port 0. */
#define CDP_NETLINK_PROTOCOL 31
/* Default NETLINK_USERSOCK port at which a user-space stand-in of the module
 * (and the module hosted in user space) listens for the agent's test channel
 * when it is given no other (a test-bed agent started by hand); test runs use
 * ports of their own. Above every process id, so it never meets an agent's
 * own port. */
#define CDP_NETLINK_TEST_PORT 0x7FF00031u

/* Netlink message types of the channel. */
#define CDP_NETLINK_REQUEST_TYPE 17
#define CDP_NETLINK_REPLY_TYPE 18

/* The whole request: a 16-byte netlink header, then the command (the
 * packet_header and its body), zero-filled up to this size. */
#define CDP_NETLINK_MSG_LEN 1040
#define CDP_NETLINK_HEADER_LEN 16
#define CDP_NETLINK_MAX_COMMAND_LEN (CDP_NETLINK_MSG_LEN - CDP_NETLINK_HEADER_LEN)

/* Text fields, each with room for its terminating NUL. */
#define CDP_PATH_FIELD_LEN 128
#define CDP_SERVER_IP_FIELD_LEN 16
#define CDP_CLIENT_UUID_FIELD_LEN 40
#define CDP_STORAGE_PATH_FIELD_LEN 512
#define CDP_NAME_FIELD_LEN 256

enum MONITOR_CMD {
    MONITOR_START = 5,
    MONISTOR_GET_STATUS = 6,
    MONITOR_STOP = 7
};

enum SEND_CMD {
    SEND_START = 8,
    SEND_STOP = 9
};

enum CACHE_CMD {
    UPDATE_CACHE_MODE = 10,
    UPDATE_CACHE_SIZE = 11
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
    CDP_ERROR_NO_MEMORY = 9
};

enum CDP_AGENT_STATUS {
    CDP_AGENT_INIT = 0,
    CDP_AGENT_RUNNING = 1,
    CDP_AGENT_NETWORK_FAILURE = 2,
    CDP_AGENT_ERROR = 3,
    CDP_AGENT_FINISH = 4
};

enum CDP_CACHE_MODE {
    CDP_CACHE_MODE_UNKNOWN = 0,
    CDP_CACHE_MODE_META = 1,
    CDP_CACHE_MODE_DATA = 2
};

struct packet_header {
    uint32_t op_code;
    int32_t reserved;
};

struct monitor_start_msg {
    int32_t task_id;
    int32_t reserved; /* 1 for the first volume of a start, else 0 */
    char buff_path[CDP_PATH_FIELD_LEN];
    char path[CDP_PATH_FIELD_LEN];
};

struct send_start_msg {
    int32_t task_id;
    int32_t server_port;
    char server_ip[CDP_SERVER_IP_FIELD_LEN];
    char client_uuid[CDP_CLIENT_UUID_FIELD_LEN];
    char storage_path[CDP_STORAGE_PATH_FIELD_LEN];
    char name[CDP_NAME_FIELD_LEN];
    int64_t snap_time; /* microseconds since the epoch */
    int32_t is_cdp;
    int32_t module_type;
    int32_t enable_crypto;
    int32_t reserved;
};

struct send_stop_msg {
    int32_t skip_cache;
    int32_t reserved;
};

struct set_cache_mode_msg {
    int32_t cache_mode;
    int32_t reserved;
};

struct set_cache_size_msg {
    int64_t cache_size;
};

struct cmd_ret_value {
    int32_t err;
    int32_t reserved;
};

#ifdef __cplusplus
static_assert(sizeof(packet_header) == 8, "packet_header is 8 bytes");
static_assert(sizeof(monitor_start_msg) == 264, "monitor_start_msg is 264 bytes");
static_assert(sizeof(send_start_msg) == 856, "send_start_msg is 856 bytes");
static_assert(__builtin_offsetof(send_start_msg, snap_time) == 832, "snap_time at 832");
static_assert(__builtin_offsetof(send_start_msg, enable_crypto) == 848, "enable_crypto at 848");
static_assert(sizeof(send_stop_msg) == 8, "send_stop_msg is 8 bytes");
static_assert(sizeof(set_cache_mode_msg) == 8, "set_cache_mode_msg is 8 bytes");
static_assert(sizeof(set_cache_size_msg) == 8, "set_cache_size_msg is 8 bytes");
static_assert(sizeof(cmd_ret_value) == 8, "cmd_ret_value is 8 bytes");
static_assert(sizeof(packet_header) + sizeof(send_start_msg) <= CDP_NETLINK_MAX_COMMAND_LEN,
              "the largest command fits the request");
#endif

#endif /* CDP_NETLINK_MSG_H */
