/*
 * Kernel half of the host: socket buffers, the kernel netlink socket and
 * kernel TCP sockets.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/skbuff.h>
#include <linux/netlink.h>
#include <linux/net.h>
#include <linux/socket.h>
#include <linux/time.h>
#include <linux/errno.h>
#include <linux/jiffies.h>
#include <linux/sched.h>
#include <linux/capability.h>
#include <net/sock.h>
#include <khost/boundary.h>

/* ---- socket buffers ---- */

struct sk_buff *alloc_skb(unsigned int size, gfp_t priority)
{
	struct sk_buff *skb = kzalloc(sizeof(*skb), priority);

	if (!skb)
		return NULL;
	/* A size of 0 still gets a one-byte block, so head is a real allocation; end stays 0, so
	   skb_put has no room to give. */
	skb->head = kmalloc(size ? size : 1, priority);
	if (!skb->head) {
		kfree(skb);
		return NULL;
	}
	skb->data = skb->head;
	/* end is an offset from the start of the buffer, not a pointer. kzalloc left tail and len at
	   0, so the buffer starts empty. */
	skb->end = size;
	return skb;
}

/* No reference count is kept: the first call frees the buffer, so nobody may hold on to it
   afterwards. */
void kfree_skb(struct sk_buff *skb)
{
	if (!skb)
		return;
	kfree(skb->head);
	kfree(skb);
}

unsigned char *skb_put(struct sk_buff *skb, unsigned int len)
{
	unsigned char *p = skb_tail_pointer(skb);

	/* Room is checked before tail moves: with end 64 and tail 60, a len of 4 fits and a len of 5
	   stops in khost_bug. */
	if (skb->tail + len > skb->end)
		khost_bug(__FILE__, __LINE__, "skb_put past the end of the buffer");
	skb->tail += len;
	skb->len += len;
	return p;
}

/* ---- netlink ---- */

static void khost_nl_deliver(void *ctx, const void *data, int len, unsigned int portid)
{
	/* Runs on the thread that carries the command, with the host's current task set to the sender.
	   The input callback is called directly and the buffer is freed when it returns, so it must
	   not keep the skb. */
	struct sock *sk = ctx;
	struct sk_buff *skb = alloc_skb((unsigned int)len, GFP_KERNEL);

	if (!skb)
		return;
	memcpy(skb_put(skb, (unsigned int)len), data, (size_t)len);
	skb->sk = sk;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 7, 0)
	NETLINK_CB(skb).portid = portid;
	NETLINK_CB(skb).creds.pid = (u32)khost_current_pid();
	NETLINK_CB(skb).creds.uid = khost_nl_sender_uid();
#else
	NETLINK_CB(skb).pid = portid;
	NETLINK_CB(skb).creds.pid = (u32)khost_current_pid();
	NETLINK_CB(skb).creds.uid = khost_nl_sender_uid();
	/* The 64 capability bits are split into two 32-bit words: bit 21 lands in cap[0], bit 32
	   becomes bit 0 of cap[1]. */
	NETLINK_CB(skb).eff_cap.cap[0] = (u32)khost_nl_sender_caps();
	NETLINK_CB(skb).eff_cap.cap[1] = (u32)(khost_nl_sender_caps() >> 32);
#endif
	skb->khost_sender_caps = khost_nl_sender_caps();
	sk->sk_data_ready_input(skb);
	kfree_skb(skb);
}

static void khost_nl_free(void *ctx)
{
	/* The host calls this when the last reference to the listener goes, so the sock outlives
	   commands still running at close. */
	khost_raw_free(ctx);
}

static struct sock *khost_netlink_create(int unit, void (*input)(struct sk_buff *skb))
{
	struct sock *sk;

	khost_might_sleep(__FILE__, __LINE__);
	if (khost_should_fail(KHOST_FAIL_NETLINK))
		return NULL;
	sk = khost_raw_alloc(sizeof(*sk));
	memset(sk, 0, sizeof(*sk));
	/* The command channel's test form: whatever unit the module asks
	 * for, the host listens on NETLINK_USERSOCK at the test port. */
	sk->sk_protocol = unit;
	sk->sk_data_ready_input = input;
	/* The callback is set before this call, because the listener's thread starts inside it and can
	   deliver at once. */
	sk->khost_handle = khost_nl_open(khost_nl_deliver, khost_nl_free, sk);
	if (!sk->khost_handle) {
		/* A failed open does not call khost_nl_free, so the sock is still owned here. */
		khost_raw_free(sk);
		return NULL;
	}
	return sk;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 6, 0)
struct sock *netlink_kernel_create(struct net *net, int unit, struct netlink_kernel_cfg *cfg)
{
	(void)net;
	return khost_netlink_create(unit, cfg->input);
}
#else
struct sock *netlink_kernel_create(struct net *net, int unit, unsigned int groups,
				   void (*input)(struct sk_buff *skb), struct mutex *cb_mutex,
				   struct module *module)
{
	(void)net;
	(void)groups;
	(void)cb_mutex;
	(void)module;
	return khost_netlink_create(unit, input);
}
#endif

bool netlink_capable(const struct sk_buff *skb, int cap)
{
	/* Both the sender's socket and the task now running must hold the capability; cap is a bit
	   number from 0 to 63. */
	return ((skb->khost_sender_caps >> cap) & 1ULL) && capable(cap);
}

void netlink_kernel_release(struct sock *sk)
{
	/* The sock is not freed here: closing drops the opener's reference, and khost_nl_free runs
	   once the last command is done. */
	if (sk)
		khost_nl_close(sk->khost_handle);
}

int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock)
{
	int ret = khost_nl_send(ssk->khost_handle, portid, skb->data, (int)skb->len, nonblock);

	/* The skb is used up whether the send worked or not, so callers must not free it again. */
	kfree_skb(skb);
	return ret;
}

/* ---- kernel TCP sockets ---- */

int sock_create_kern(int family, int type, int proto, struct socket **res)
{
	struct socket *sock;
	int fd;

	khost_might_sleep(__FILE__, __LINE__);
	*res = NULL;
	if (khost_should_fail(KHOST_FAIL_SOCK_CREATE))
		return -ENOMEM;
	fd = khost_sock_create(family, type, proto);
	if (fd < 0)
		return fd;
	/* One block holds the socket with its sock behind it, so sock_release frees both at once.
	   khost_raw_alloc aborts instead of returning NULL, hence no check. */
	sock = khost_raw_alloc(sizeof(*sock) + sizeof(struct sock));
	memset(sock, 0, sizeof(*sock) + sizeof(struct sock));
	sock->type = (short)type;
	sock->sk = (struct sock *)(sock + 1);
	sock->sk->sk_protocol = proto;
	sock->sk->sk_rcvtimeo = (long)MAX_SCHEDULE_TIMEOUT;
	sock->sk->sk_sndtimeo = (long)MAX_SCHEDULE_TIMEOUT;
	sock->khost_fd = fd;
	*res = sock;
	return 0;
}

void sock_release(struct socket *sock)
{
	if (!sock)
		return;
	khost_sock_close(sock->khost_fd);
	khost_raw_free(sock);
}

int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags)
{
	(void)flags;
	khost_might_sleep(__FILE__, __LINE__);
	return khost_sock_connect(sock->khost_fd, addr, addrlen);
}

static int khost_to_iov(struct kvec *vec, size_t num, struct khost_iov *iov, size_t max)
{
	size_t i;

	if (num > max)
		return -EINVAL;
	for (i = 0; i < num; i++) {
		iov[i].base = vec[i].iov_base;
		iov[i].len = vec[i].iov_len;
	}
	return 0;
}

/* A task with a signal pending does not wait on a socket: what can move at
 * once moves, otherwise the call ends as the kernel's does (-EINTR under a
 * time-out, -ERESTARTSYS without one). */
static int khost_sock_interrupted(int ret, long timeo)
{
	/* Just the -EAGAIN of a call that moved nothing is translated; a byte count or another error
	   passes through. */
	if (ret != -EAGAIN)
		return ret;
	return timeo == (long)MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR;
}

int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t len)
{
	struct khost_iov iov[8];
	int flags = (int)msg->msg_flags;

	(void)len;
	khost_might_sleep(__FILE__, __LINE__);
	if (khost_to_iov(vec, num, iov, ARRAY_SIZE(iov)))
		return -EINVAL;
	if (signal_pending(current) && !(flags & MSG_DONTWAIT))
		return khost_sock_interrupted(khost_sock_sendv(sock->khost_fd, iov, (int)num, flags | MSG_DONTWAIT),
					      sock->sk->sk_sndtimeo);
	return khost_sock_sendv(sock->khost_fd, iov, (int)num, flags);
}

int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t len,
		   int flags)
{
	struct khost_iov iov[8];

	(void)msg;
	(void)len;
	khost_might_sleep(__FILE__, __LINE__);
	if (khost_to_iov(vec, num, iov, ARRAY_SIZE(iov)))
		return -EINVAL;
	/* MSG_WAITALL is taken out together with the wait, so bytes already there are returned as a
	   short count. */
	if (signal_pending(current) && !(flags & MSG_DONTWAIT))
		return khost_sock_interrupted(
			khost_sock_recvv(sock->khost_fd, iov, (int)num, (flags & ~MSG_WAITALL) | MSG_DONTWAIT),
			sock->sk->sk_rcvtimeo);
	return khost_sock_recvv(sock->khost_fd, iov, (int)num, flags);
}

int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen)
{
	struct timeval tv;
	int ret;

	if (level != SOL_SOCKET || (optname != SO_RCVTIMEO && optname != SO_SNDTIMEO))
		return -EINVAL;
	if (optlen < sizeof(tv))
		return -EINVAL;
	memcpy(&tv, optval, sizeof(tv));
	if (tv.tv_sec < 0 || tv.tv_usec < 0 || tv.tv_usec >= USEC_PER_SEC)
		return -EINVAL;
	/* The host socket is set first; the jiffies values that decide between -EINTR and -ERESTARTSYS
	   change only if that worked. */
	ret = khost_sock_set_timeout(sock->khost_fd, optname == SO_SNDTIMEO, tv.tv_sec, tv.tv_usec);
	if (ret == 0) {
		/* With HZ at 1000, 2 s and 500000 us give 2000 + 500 = 2500 jiffies. A zero time-out means
		   no limit and is stored as MAX_SCHEDULE_TIMEOUT. */
		long j = (long)(tv.tv_sec * HZ + tv.tv_usec / (USEC_PER_SEC / HZ));

		if (optname == SO_SNDTIMEO)
			sock->sk->sk_sndtimeo = j ? j : (long)MAX_SCHEDULE_TIMEOUT;
		else
			sock->sk->sk_rcvtimeo = j ? j : (long)MAX_SCHEDULE_TIMEOUT;
	}
	return ret;
}

int kernel_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
	struct timeval tv;
	long long s, us;
	int ret;

	if (level != SOL_SOCKET || (optname != SO_RCVTIMEO && optname != SO_SNDTIMEO))
		return -EINVAL;
	if (*optlen < (int)sizeof(tv))
		return -EINVAL;
	/* Gives back the values as they were set, not the scaled ones the host socket runs with. */
	ret = khost_sock_get_timeout(sock->khost_fd, optname == SO_SNDTIMEO, &s, &us);
	if (ret)
		return ret;
	tv.tv_sec = (long)s;
	tv.tv_usec = (long)us;
	memcpy(optval, &tv, sizeof(tv));
	*optlen = sizeof(tv);
	return 0;
}

int kernel_sock_shutdown(struct socket *sock, enum sock_shutdown_cmd how)
{
	return khost_sock_shutdown(sock->khost_fd, (int)how);
}
