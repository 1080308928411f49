/*
 * quellmod: kernel TCP transport to the data server and the requester side of
 * the peer-authentication exchange.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/net.h>
#include <linux/in.h>
#include <linux/inet.h>
#include <linux/socket.h>
#include <linux/uio.h>
#include <linux/time.h>
#include <linux/random.h>
#include <linux/jiffies.h>
#include <linux/signal.h>
#include <linux/sched.h>
#include <linux/errno.h>
#include <linux/highmem.h>
#include <linux/bio.h>

#include "quellmod.h"
#include "bl_aes_encrypt.h"

int cdp_net_set_timeout(struct socket *s, int which, long ms)
{
	struct timeval tv;

	if (!s)
		return -1;
	tv.tv_sec = ms / 1000;
	tv.tv_usec = (ms % 1000) * 1000;
	return kernel_setsockopt(s, SOL_SOCKET, which ? SO_SNDTIMEO : SO_RCVTIMEO, (char *)&tv,
				 sizeof(tv));
}

struct socket *cdp_net_connect(const char *ip, int port)
{
	struct socket *s = NULL;
	struct sockaddr_in addr;
	u8 a[4];
	int ret;

	if (!in4_pton(ip, -1, a, -1, NULL)) {
		CDP_WARN("connect to server[%s:%d] failed\n", ip, port);
		return NULL;
	}
	ret = sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s);
	if (ret < 0 || !s)
		return NULL;
	/* Bound every wait, the connect included: a silent address must not
	 * hold the agent's command for minutes. */
	if (cdp_net_set_timeout(s, 1, CDP_NET_TIMEOUT_MS) < 0 ||
	    cdp_net_set_timeout(s, 0, CDP_NET_TIMEOUT_MS) < 0) {
		sock_release(s);
		return NULL;
	}
	memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_port = htons((u16)port);
	memcpy(&addr.sin_addr.s_addr, a, 4);
	ret = kernel_connect(s, (struct sockaddr *)&addr, sizeof(addr), 0);
	if (ret < 0) {
		CDP_WARN("connect to server[%s:%d] failed\n", ip, port);
		sock_release(s);
		return NULL;
	}
	return s;
}

/* A wait on the socket was cut short by a signal. The module's own sender
 * thread takes no signals: it drops the stray one and goes on. Any other
 * task is a process that came in through a command (SEND_START connects
 * and authenticates in the agent's own context): its signals are its own,
 * a SIGTERM included, so the transfer ends here with the error and the
 * signal stays pending for the process to take on its way out. */
static bool cdp_interrupted_may_retry(void)
{
	if (current != READ_ONCE(cdp_sender.send_thread))
		return false;
	flush_signals(current);
	return true;
}

/* Sends the len bytes of the nvec pieces at vec (at most CDP_SEND_VECS) as
 * one stream, without gathering them into one buffer first. */
int cdp_sendv(struct socket *s, const struct kvec *vec, int nvec, size_t len, int flags)
{
	size_t done = 0;
	unsigned long last_progress = jiffies;

	if (!s)
		return -53;
	if (nvec < 1 || nvec > CDP_SEND_VECS)
		return -EINVAL;
	flags |= MSG_NOSIGNAL;
	while (done < len) {
		struct msghdr msg;
		struct kvec v[CDP_SEND_VECS];
		size_t skip = done;
		int i, m = 0, ret;

		/* The pieces still to go, from what was sent so far. */
		for (i = 0; i < nvec; i++) {
			if (skip >= vec[i].iov_len) {
				skip -= vec[i].iov_len;
				continue;
			}
			v[m].iov_base = (char *)vec[i].iov_base + skip;
			v[m].iov_len = vec[i].iov_len - skip;
			skip = 0;
			m++;
		}
		if (!m)
			return -EINVAL;
		memset(&msg, 0, sizeof(msg));
		msg.msg_flags = flags;
		ret = kernel_sendmsg(s, &msg, v, m, len - done);
		if (ret == -EAGAIN) {
			/* A busy socket is tried again, but a peer that takes
			 * nothing for a whole send time-out has stopped. */
			if (time_after(jiffies, last_progress + msecs_to_jiffies(CDP_NET_TIMEOUT_MS)))
				return ret;
			continue;
		}
		if ((ret == -EINTR || ret == -ERESTARTSYS) && cdp_interrupted_may_retry())
			continue;
		if (ret < 0)
			return ret;
		if (ret == 0)
			return -EPIPE;
		done += (size_t)ret;
		last_progress = jiffies;
	}
	return (int)len;
}

int cdp_send(struct socket *s, const void *data, size_t len, int flags)
{
	struct kvec vec;

	vec.iov_base = (void *)data;
	vec.iov_len = len;
	return cdp_sendv(s, &vec, 1, len, flags);
}

/* len bytes at offset in one page; a long run of pages gives way to
 * other tasks between them. */
int cdp_send_page(struct socket *s, struct page *page, int offset, size_t len, int flags)
{
	char *base;
	int ret;

	cond_resched();
	base = kmap(page);
	ret = cdp_send(s, base + offset, len, flags);
	kunmap(page);
	return ret;
}

/* The bio's segments from its current one on, in order, as one stream: all
 * but the last are marked as having more to follow. */
int cdp_send_bio(struct bio *bio, struct socket *s)
{
	int i;

	for (i = bio->bi_idx; i < bio->bi_vcnt; i++) {
		struct bio_vec *bv = bio_iovec_idx(bio, i);
		int ret = cdp_send_page(s, bv->bv_page, (int)bv->bv_offset, bv->bv_len,
					i < bio->bi_vcnt - 1 ? MSG_MORE : 0);

		if (ret < 0)
			return ret;
	}
	return 0;
}

int cdp_recv(struct socket *s, void *buf, size_t len, int flags)
{
	size_t done = 0;

	if (!s)
		return -53;
	while (done < len) {
		struct msghdr msg;
		struct kvec vec;
		int ret;

		memset(&msg, 0, sizeof(msg));
		vec.iov_base = (char *)buf + done;
		vec.iov_len = len - done;
		ret = kernel_recvmsg(s, &msg, &vec, 1, len - done, flags | MSG_WAITALL);
		if ((ret == -EINTR || ret == -ERESTARTSYS) && cdp_interrupted_may_retry())
			continue;
		if (ret <= 0) {
			CDP_WARN("cdp_recv: recv error: ret=%d\n", ret);
			return ret;
		}
		done += (size_t)ret;
	}
	return (int)len;
}

void cdp_net_shutdown(struct socket *s)
{
	if (s)
		kernel_sock_shutdown(s, SHUT_RDWR);
}

void cdp_net_release(struct socket *s)
{
	if (s)
		sock_release(s);
}

bool RequestAuth(struct socket *s, u32 *magic)
{
	struct AuthData req, resp;
	struct timeval tv;
	u32 r, t;
	int ret;

	memset(&req, 0, sizeof(req));
	req.header.auth_magic = CDP_AUTH_MAGIC;
	get_random_bytes(&req.header.rand_factor, sizeof(req.header.rand_factor));
	get_random_bytes(&r, sizeof(r));
	do_gettimeofday(&tv);
	t = (u32)tv.tv_sec;
	req.body.request.rand_factor = r;
	req.body.request.timestamp = t;
	get_random_bytes(&req.body.request.rand_reserved1, sizeof(req.body.request.rand_reserved1));
	get_random_bytes(&req.body.request.rand_reserved2, sizeof(req.body.request.rand_reserved2));

	if (BlAesEncryptWithNoPadding((uint8_t *)&req.body, sizeof(req.body), (uint8_t *)&req.body) !=
	    sizeof(req.body)) {
		CDP_WARN("Encrypt auth data failed\n");
		return false;
	}
	req.header.crypto_type = AUTH_CRYPTO_AES;
	req.header.data_len = sizeof(req.body);

	if (cdp_send(s, &req, sizeof(req), 0) != (int)sizeof(req)) {
		CDP_WARN("send auth header failed\n");
		return false;
	}
	memset(&resp, 0, sizeof(resp));
	ret = cdp_recv(s, &resp, sizeof(resp), 0);
	/* A peer that closes part-way leaves a partial frame: that is a
	 * failure too, not a frame to judge. */
	if (ret != (int)sizeof(resp)) {
		CDP_WARN("recv auth header failed\n");
		return false;
	}
	if (resp.header.auth_magic != CDP_AUTH_MAGIC ||
	    (resp.header.crypto_type == AUTH_CRYPTO_AES && resp.header.data_len != (s32)sizeof(resp.body))) {
		CDP_WARN("bad auth header\n");
		return false;
	}
	if (resp.header.crypto_type == AUTH_CRYPTO_AES &&
	    BlAesDecryptWithNoPadding((uint8_t *)&resp.body, sizeof(resp.body), (uint8_t *)&resp.body) !=
		    sizeof(resp.body)) {
		CDP_WARN("decrypt auth data failed\n");
		return false;
	}
	if (resp.body.response.req_rand_factor != r || resp.body.response.req_timestamp != t) {
		CDP_WARN("bad auth response\n");
		return false;
	}
	*magic = resp.body.response.packet_magic;
	memzero_explicit(&req, sizeof(req));
	return true;
}
