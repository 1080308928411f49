/*
 * quellmod: module state, load and unload, and the netlink command listener.
 */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/delay.h>
#include <linux/kthread.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <linux/skbuff.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>

#include "quellmod.h"
#include "bl_aes_encrypt.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("The module is used for monitor the write request of block device");
MODULE_SOFTDEP("pre: dm-mod");

/* The installation's AES key text (32 lowercase hexadecimal characters),
 * given at load. Permission 0: no sysfs entry, so it cannot be read back; the
 * buffer is wiped once the key schedule is built. */
static char aes_key[33];
module_param_string(aes_key, aes_key, sizeof(aes_key), 0);
MODULE_PARM_DESC(aes_key, "AES key text of the data-server links");

struct quellmod_resources cdp_agent;
atomic64_t inc_id;
u64 seq_no;
u32 packet_magic;

static struct sock *sk;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 6, 0)
static struct netlink_kernel_cfg cfg;
#define CDP_REPLY_SKB_SIZE 3776
#else
#define CDP_REPLY_SKB_SIZE 3712
#endif

/* One command at a time, and none once unload has begun. */
static DEFINE_MUTEX(cdp_cmd_mutex);
static int cdp_closing;
static atomic_t cdp_cmd_inflight = ATOMIC_INIT(0);
static int cdp_key_given;

int cdp_get_log_level(void)
{
	return READ_ONCE(cdp_agent.log_level);
}

void cdp_set_log_level(int level)
{
	WRITE_ONCE(cdp_agent.log_level, level);
}

int cdp_have_key(void)
{
	return cdp_key_given;
}

/* Taken by every recorded write: a counter of its own rather than a hold
 * of cdp_monitor_lock each time. */
u64 get_inc_id(void)
{
	return (u64)atomic64_inc_return(&inc_id);
}

void cdp_set_agent_error(int code)
{
	spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	if (cdp_agent.err_code == 0) {
		cdp_agent.status = CDP_AGENT_ERROR;
		cdp_agent.err_code = code;
	}
	spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
}

u32 cdp_task_gen(void)
{
	return (u32)atomic_read(&cdp_agent.task_gen);
}

void cdp_bump_task_gen(void)
{
	/* A value-returning atomic orders like a full barrier on every kernel. */
	(void)atomic_inc_return(&cdp_agent.task_gen);
}

void cdp_task_begin(void)
{
	/* First what the last task left queued goes, with its generation:
	 * the list may have emptied without a stop (the only device started
	 * again), and those records must not go out numbered as this task's.
	 * No device is listed yet, so nothing of this task is queued before
	 * the numbering starts again. */
	cdp_sender_task_begin();
	spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	cdp_agent.status = CDP_AGENT_RUNNING;
	cdp_agent.err_code = 0;
	seq_no = 0;
	spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
}

int cdp_get_status(void)
{
	int status, err, finished;
	char path[128];

	/* A finish closes the link: read under the lock that changes both. */
	spin_lock_irqsave(&cdp_sender.cdp_conn.conn_lock, cdp_sender.cdp_conn.lock_flag);
	finished = READ_ONCE(cdp_sender.status) == CDP_SENDER_FINISH;
	spin_unlock_irqrestore(&cdp_sender.cdp_conn.conn_lock, cdp_sender.cdp_conn.lock_flag);
	/* Everything recorded by the stop has reached the data server; that
	 * holds whatever happens to the devices after it. */
	if (finished)
		return CDP_AGENT_FINISH;

	spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
	status = cdp_agent.status;
	err = cdp_agent.err_code;
	spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);

	if (status == CDP_AGENT_ERROR) {
		printk("--------------->status error[%d]\n", err);
		return CDP_AGENT_ERROR;
	}
	if (status == CDP_AGENT_INIT)
		return CDP_AGENT_INIT;

	if (cdp_find_offline_device(path, sizeof(path))) {
		printk("Device[%s] is offline.\n", path);
		cdp_set_agent_error(CDP_ERROR_DISK_OFFLINE);
		spin_lock_irqsave(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
		err = cdp_agent.err_code;
		spin_unlock_irqrestore(&cdp_agent.cdp_monitor_lock, cdp_agent.lock_flag);
		printk("--------------->status error[%d]\n", err);
		return CDP_AGENT_ERROR;
	}

	spin_lock_irqsave(&cdp_sender.cdp_conn.conn_lock, cdp_sender.cdp_conn.lock_flag);
	if (cdp_sender.cdp_conn.flag != CDP_CONN_OK)
		status = CDP_AGENT_NETWORK_FAILURE;
	spin_unlock_irqrestore(&cdp_sender.cdp_conn.conn_lock, cdp_sender.cdp_conn.lock_flag);
	return status;
}

int cdp_stop_task(void)
{
	stop_sender(1);
	cdp_bump_task_gen();
	cdp_set_agent_error(CDP_ERROR_USER_CANCEL);
	cdp_remove_all_filter();
	/* Only now: until the devices are gone a reader may still queue a
	 * batch it took before the stop, which the next task would send. */
	clear_cdp_sending_queue();
	return 0;
}

int cdp_set_cache_mode(int mode)
{
	if (mode != CDP_CACHE_MODE_META && mode != CDP_CACHE_MODE_DATA)
		return -1;
	CDP_INFO("update cache mode[%d --> %d]\n", READ_ONCE(cdp_agent.cache_mode), mode);
	WRITE_ONCE(cdp_agent.cache_mode, mode);
	return 0;
}

int cdp_set_cache_size(s64 size)
{
	s64 old;

	if (size < CDP_CACHE_SIZE_MIN || size > CDP_CACHE_SIZE_MAX)
		return -1;
	spin_lock_irqsave(&cdp_sender.send_lock, cdp_sender.lock_flag);
	old = cdp_sender.send_queue_capacity;
	cdp_sender.send_queue_capacity = size;
	spin_unlock_irqrestore(&cdp_sender.send_lock, cdp_sender.lock_flag);
	/* Producers waiting for room may fit now (they wait uninterruptibly). */
	wake_up(&cdp_sender.send_queue_empty_event);
	CDP_INFO("update cache size[%lld --> %lld]\n", (long long)old, (long long)size);
	return 0;
}

/* ---- the listener ---- */

static void feedback_request(u32 portid, const struct nlmsghdr *req, int result)
{
	struct sk_buff *skb;
	struct nlmsghdr *nlh;

	skb = alloc_skb(CDP_REPLY_SKB_SIZE, GFP_KERNEL);
	if (!skb)
		return;
	if (skb_tailroom(skb) < (int)NLMSG_SPACE(req->nlmsg_len)) {
		kfree_skb(skb);
		return;
	}
	nlh = nlmsg_put(skb, 0, 0, CDP_NETLINK_REPLY_TYPE, (int)req->nlmsg_len, 0);
	if (!nlh) {
		kfree_skb(skb);
		return;
	}
	memset(nlmsg_data(nlh), 0, req->nlmsg_len);
	memcpy(nlmsg_data(nlh), &result, sizeof(result));
	/* The reply goes to the port the request really came from; the port
	 * written in the request is the sender's to choose. An unload releases
	 * the listener while a command may still be answering: once it has,
	 * the answer is dropped. */
	mutex_lock(&cdp_cmd_mutex);
	if (!cdp_closing && sk)
		netlink_unicast(sk, skb, portid, MSG_DONTWAIT);
	else
		kfree_skb(skb);
	mutex_unlock(&cdp_cmd_mutex);
}

/* Bytes of body each operation's handler reads. */
static int cdp_body_size(u32 op)
{
	switch (op) {
	case MONITOR_START:
		return sizeof(struct monitor_start_msg);
	case MONITOR_STOP:
		return sizeof(struct monitor_stop_msg);
	case SEND_START:
		return sizeof(struct send_start_msg);
	case SEND_STOP:
		return sizeof(struct send_stop_msg);
	case UPDATE_CACHE_MODE:
		return sizeof(struct set_cache_mode_msg);
	case UPDATE_CACHE_SIZE:
		return sizeof(struct set_cache_size_msg);
	default:
		return 0;
	}
}

static int cdp_run_command(u32 op, const unsigned char *body)
{
	int ret = 0;

	switch (op) {
	case MONITOR_START: {
		struct monitor_start_msg msg;

		memcpy(&msg, body, sizeof(msg));
		ret = cdp_add_filter(&msg);
		msg.path[sizeof(msg.path) - 1] = '\0';
		CDP_INFO("Start monitor for task[%d] dev[%s], ret:%d\n", msg.task_id, msg.path, ret);
		break;
	}
	case MONISTOR_GET_STATUS:
		ret = cdp_get_status();
		break;
	case MONITOR_STOP: {
		struct monitor_stop_msg msg;

		memcpy(&msg, body, sizeof(msg));
		ret = cdp_stop_task();
		CDP_INFO("Stop monitor for task[%d], ret:%d\n", msg.task_id, ret);
		break;
	}
	case SEND_START: {
		struct send_start_msg *msg = kmalloc(sizeof(*msg), GFP_KERNEL);

		if (!msg)
			return -1;
		memcpy(msg, body, sizeof(*msg));
		ret = start_sender(msg);
		memzero_explicit(msg, sizeof(*msg));
		kfree(msg);
		break;
	}
	case SEND_STOP: {
		struct send_stop_msg msg;

		memcpy(&msg, body, sizeof(msg));
		stop_sender(msg.skip_cache);
		ret = 0;
		break;
	}
	case UPDATE_CACHE_MODE: {
		struct set_cache_mode_msg msg;

		memcpy(&msg, body, sizeof(msg));
		ret = cdp_set_cache_mode(msg.cache_mode);
		CDP_INFO("Set cache mode, ret:%d\n", ret);
		break;
	}
	case UPDATE_CACHE_SIZE: {
		struct set_cache_size_msg msg;

		memcpy(&msg, body, sizeof(msg));
		ret = cdp_set_cache_size(msg.cache_size);
		CDP_INFO("Set cache size, ret:%d\n", ret);
		break;
	}
	default:
		break;
	}
	return ret;
}

static void handle_request(struct nlmsghdr *nlh, u32 portid)
{
	int payload = (int)nlh->nlmsg_len - NLMSG_HDRLEN;
	struct packet_header hdr;
	const unsigned char *body;
	int need, ret;

	if (payload < (int)sizeof(struct packet_header)) {
		CDP_WARN("recv data is null\n");
		feedback_request(portid, nlh, -1);
		return;
	}
	memcpy(&hdr, NLMSG_DATA(nlh), sizeof(hdr));
	body = (const unsigned char *)NLMSG_DATA(nlh) + sizeof(hdr);
	need = cdp_body_size(hdr.op_code);
	if (payload - (int)sizeof(hdr) < need) {
		CDP_WARN("request op[%u] carries %d body bytes, %d needed\n", hdr.op_code,
			 payload - (int)sizeof(hdr), need);
		feedback_request(portid, nlh, -1);
		return;
	}

	mutex_lock(&cdp_cmd_mutex);
	if (cdp_closing) {
		mutex_unlock(&cdp_cmd_mutex);
		return;
	}
	ret = cdp_run_command(hdr.op_code, body);
	mutex_unlock(&cdp_cmd_mutex);
	feedback_request(portid, nlh, ret);
}

/* Whether the message's sender may command the module, judged by the
 * credentials the message carries. Not capable(): that asks about the task
 * running this callback, and a privileged program that writes to a socket
 * an unprivileged user opened (and passed to it) would lend that user its
 * privilege. RHEL 6 kernels before the netlink_capable backport carry the
 * sender's effective capabilities in the message instead. */
static bool cdp_sender_may_command(const struct sk_buff *skb)
{
	return cdp_netlink_capable(skb, CAP_SYS_ADMIN);
}

static void nl_custom_data_ready(struct sk_buff *skb)
{
	struct nlmsghdr *nlh = nlmsg_hdr(skb);
	int remaining = (int)skb->len;
	u32 portid = cdp_netlink_portid(skb);

	atomic_inc(&cdp_cmd_inflight);
	if (!NLMSG_OK(nlh, remaining))
		CDP_WARN("malformed netlink message in a %d-byte datagram ignored\n", remaining);
	for (; NLMSG_OK(nlh, remaining); nlh = NLMSG_NEXT(nlh, remaining)) {
		if (nlh->nlmsg_type == CDP_NETLINK_REQUEST_TYPE) {
			/* Only an administrator may command the module. */
			if (!cdp_sender_may_command(skb)) {
				CDP_WARN("command from unprivileged port[%u] refused\n", portid);
				feedback_request(portid, nlh, -1);
				continue;
			}
			handle_request(nlh, portid);
		} else if (nlh->nlmsg_type == CDP_NETLINK_REPLY_TYPE) {
			continue;
		} else {
			printk(KERN_INFO "Unknown message header received\n");
		}
	}
	atomic_dec(&cdp_cmd_inflight);
}

static bool nl_listen_init(void)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 6, 0)
	cfg.groups = 0;
	cfg.flags = 0;
	cfg.input = nl_custom_data_ready;
	sk = netlink_kernel_create(&init_net, CDP_NETLINK_PROTOCOL, &cfg);
#else
	sk = netlink_kernel_create(&init_net, CDP_NETLINK_PROTOCOL, 1, nl_custom_data_ready, NULL, THIS_MODULE);
#endif
	if (!sk) {
		CDP_ERROR("netlink create error.\n");
		return false;
	}
	CDP_INFO("netlink create success.\n");
	return true;
}

static void nl_exit(void)
{
	if (sk) {
		netlink_kernel_release(sk);
		sk = NULL;
	}
}

static int cdp_load_key(void)
{
	size_t len = strnlen(aes_key, sizeof(aes_key));

	cdp_key_given = 0;
	if (len == 0) {
		CDP_INFO("no AES key given; encrypted links will be refused\n");
		return 0;
	}
	if (BlAesSetDefaultKeyText(aes_key, len) != 0) {
		memzero_explicit(aes_key, sizeof(aes_key));
		CDP_ERROR("aes_key must be 32 lowercase hexadecimal characters\n");
		return -EINVAL;
	}
	memzero_explicit(aes_key, sizeof(aes_key));
	BlAesDefaultInit();
	if (!BlAesIsInitialised()) {
		BlAesUnInit();
		return -ENOMEM;
	}
	cdp_key_given = 1;
	return 0;
}

static int __init cdp_agent_init(void)
{
	struct task_struct *t;
	int ret;

	cdp_check_wire_layout();
	cdp_check_record_layout();
	memset(&cdp_agent, 0, sizeof(cdp_agent));
	INIT_LIST_HEAD(&cdp_agent.filter_dev_head);
	spin_lock_init(&cdp_agent.cdp_monitor_lock);
	cdp_agent.log_level = 4;
	cdp_agent.cache_mode = CDP_CACHE_MODE_META;
	atomic64_set(&inc_id, 0);
	seq_no = 0;
	packet_magic = 0;
	cdp_closing = 0;

	/* The key comes second only so that its log lines pass the gate. */
	ret = cdp_load_key();
	if (ret)
		return ret;

	ret = cdp_mem_init();
	if (ret) {
		BlAesUnInit();
		return ret;
	}

	cdp_sender_init();

	t = kthread_create(cdp_send_thread, NULL, "cdp_sender");
	if (IS_ERR(t)) {
		CDP_WARN("Start cdp sender failed.\n");
		cdp_mem_exit();
		BlAesUnInit();
		return (int)PTR_ERR(t);
	}
	cdp_sender.send_thread = t;
	wake_up_process(t);

	if (!nl_listen_init()) {
		stop_cdp_sender();
		cdp_mem_exit();
		BlAesUnInit();
		return -EIO;
	}
	return 0;
}

static void __exit cdp_agent_exit(void)
{
	/* Close the command path first, so no command can start anything
	 * while the rest is taken down. */
	mutex_lock(&cdp_cmd_mutex);
	cdp_closing = 1;
	nl_exit();
	mutex_unlock(&cdp_cmd_mutex);
	while (atomic_read(&cdp_cmd_inflight) > 0)
		msleep(10);

	stop_cdp_sender();
	cdp_remove_all_filter();
	/* A reader or writer that passed the sender check just before it
	 * stopped may have queued a record after the sender's own clear;
	 * with the devices gone nothing can add more, so this one is last. */
	clear_cdp_sending_queue();
	cdp_mem_exit();
	BlAesUnInit();
}

module_init(cdp_agent_init);
module_exit(cdp_agent_exit);
