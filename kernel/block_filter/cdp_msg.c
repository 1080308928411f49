/*
 * quellmod: frames and texts of the data-server link.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/slab.h>
#include <linux/errno.h>
#include <linux/uio.h>

#include "quellmod.h"
#include "bl_aes_encrypt.h"

/* Fills the head of a frame of type with an n-byte payload. */
static void cdp_frame_head(struct cdp_packet *p, int type, int n)
{
	memset(p, 0, sizeof(*p));
	strlcpy(p->pkt.uuid, cdp_agent.task_info.client_uuid, sizeof(p->pkt.uuid));
	p->pkt.sequence_num = 0;
	p->pkt.magic_num = READ_ONCE(packet_magic);
	/* The length word covers module header, message header and payload, and starts with flag 0.
	   cdp_send_frame rewrites it on its own copy when it encrypts. */
	p->pkt.body_len_flag = cdp_body_word(CDP_BODY_HEAD_LEN + n, 0);
	p->module.module_version = 1;
	p->module.module_type = OZM_MT_CDP;
	p->module.source = OZM_CT_CDP_AGENT;
	p->module.destination = 0;
	p->module.operation_id = 0;
	/* Counts the message header and payload only, so it is smaller than the length in the packet
	   header. */
	p->module.body_len = CDP_MSG_HEADER_LEN + (u32)n;
	p->msg.type = (u32)type;
	p->msg.len = (u32)n;
}

/* Returns a plain frame in one allocation, which the caller releases with kfree, or NULL on a
   negative n or lack of memory. payload is not read when n is 0. */
struct cdp_packet *construct_packet(int type, const void *payload, int n)
{
	struct cdp_packet *p;

	if (n < 0)
		return NULL;
	p = kzalloc(sizeof(*p) + (size_t)n, GFP_KERNEL);
	if (!p)
		return NULL;
	cdp_frame_head(p, type, n);
	if (n)
		memcpy(p->payload, payload, (size_t)n);
	return p;
}

/* The payload bytes inside the encrypted part of a frame. */
#define CDP_CRYPT_PAYLOAD_LEN (CDP_CRYPT_LEN - CDP_BODY_HEAD_LEN)

/* Sends the frame of this head with the n payload bytes at payload, which
 * need not follow the head: a data record goes out from where it lies, with
 * no copy of it. Only the head and the payload bytes that share its
 * encryption are copied (and encrypted) apart. */
static bool cdp_send_frame(struct socket *s, const struct cdp_packet *head, const void *payload, int n)
{
	/* Room for the head and the payload bytes that may be encrypted with it. Elements of u64 give
	   the packet struct laid over them its alignment. */
	u64 buf[(CDP_FRAME_HEAD_LEN + CDP_CRYPT_PAYLOAD_LEN) / sizeof(u64)];
	struct cdp_packet *p = (struct cdp_packet *)buf;
	struct kvec vec[2];
	size_t lead, total;
	int body_len;

	if (!s || !head || n < 0)
		return false;
	body_len = CDP_BODY_HEAD_LEN + n;
	/* A payload shorter than CDP_CRYPT_PAYLOAD_LEN is copied whole, which leaves vec[1] empty and
	   sends a single vector. */
	lead = min_t(size_t, (size_t)n, CDP_CRYPT_PAYLOAD_LEN);
	memcpy(p, head, sizeof(*p));
	if (lead)
		memcpy(p->payload, payload, lead);
	/* Here n exceeds CDP_CRYPT_PAYLOAD_LEN, so lead has filled the whole region to encrypt. A body
	   of CDP_CRYPT_LEN bytes or fewer goes out with flag 0. */
	if (cdp_agent.task_info.enable_crypto == 1 && body_len > CDP_CRYPT_LEN) {
		uint8_t *crypt = (uint8_t *)&p->module;

		/* Encrypts in place in buf, so the caller's head and payload stay plain and can be sent
		   again. The packet header stays outside, since the receiver needs its length and flag
		   before it can decrypt. */
		if (BlAesEncryptWithNoPadding(crypt, CDP_CRYPT_LEN, crypt) != CDP_CRYPT_LEN)
			return false;
		p->pkt.body_len_flag = cdp_body_word(body_len, CDP_FLAG_ENCRYPTED);
	}
	vec[0].iov_base = p;
	vec[0].iov_len = CDP_FRAME_HEAD_LEN + lead;
	vec[1].iov_base = (char *)payload + lead;
	vec[1].iov_len = (size_t)n - lead;
	total = CDP_PACKET_HEADER_LEN + (size_t)body_len;
	/* A short send counts as failure. */
	return cdp_sendv(s, vec, vec[1].iov_len ? 2 : 1, total, 0) == (int)total;
}

/* Takes the payload length back from the frame's own length word, so a frame from construct_packet
   needs no separate size. */
bool send_msg(struct socket *s, struct cdp_packet *frame)
{
	int body_len;

	if (!s || !frame)
		return false;
	body_len = cdp_body_len_of(frame->pkt.body_len_flag);
	if (body_len < CDP_BODY_HEAD_LEN)
		return false;
	return cdp_send_frame(s, frame, frame->payload, body_len - CDP_BODY_HEAD_LEN);
}

/* On success returns the decrypted body, starting at the module header, for the caller to kfree.
   It has no terminating NUL, and *body_len is written only on success. */
void *recv_msg(struct socket *s, int max_body, int *body_len)
{
	struct cdp_packet_header hdr;
	unsigned char *body;
	int len;

	if (cdp_recv(s, &hdr, sizeof(hdr), 0) != (int)sizeof(hdr))
		return NULL;
	if (hdr.magic_num != CDP_REPLY_MAGIC)
		return NULL;
	/* The length is the peer's word: it sizes nothing until it is known
	 * to be one the caller can take. */
	len = cdp_body_len_of(hdr.body_len_flag);
	if (len < CDP_BODY_HEAD_LEN || len > max_body) {
		CDP_WARN("reply body length %d outside %d..%d\n", len, CDP_BODY_HEAD_LEN, max_body);
		return NULL;
	}
	/* Decryption runs over exactly CDP_CRYPT_LEN bytes, so a shorter body would be read and
	   written past its end. */
	if ((cdp_flag_of(hdr.body_len_flag) & CDP_FLAG_ENCRYPTED) && len < CDP_CRYPT_LEN)
		return NULL;
	body = kmalloc((size_t)len, GFP_KERNEL);
	if (!body)
		return NULL;
	if (cdp_recv(s, body, (size_t)len, 0) != len) {
		kfree(body);
		return NULL;
	}
	if ((cdp_flag_of(hdr.body_len_flag) & CDP_FLAG_ENCRYPTED) &&
	    BlAesDecryptWithNoPadding(body, CDP_CRYPT_LEN, body) != CDP_CRYPT_LEN) {
		kfree(body);
		return NULL;
	}
	*body_len = len;
	return body;
}

/* True means that an acknowledgement was received and parsed, not that the peer accepted the
   request: the caller must still look at ack->error_code. */
bool recv_ack(struct socket *s, struct cdp_ack *ack)
{
	unsigned char *body;
	struct cdp_msg_header mh;
	int len = 0;
	bool ok = false;

	/* ParseAck leaves a value it cannot read untouched, so these presets make an unreadable error
	   code count as an error. */
	ack->seq = 0;
	ack->error_code = 1;
	body = recv_msg(s, CDP_BODY_HEAD_LEN + CDP_ACK_TEXT_MAX, &len);
	if (!body)
		return false;
	memcpy(&mh, body + CDP_MODULE_HEADER_LEN, sizeof(mh));
	/* recv_msg guarantees len is at least CDP_BODY_HEAD_LEN, so the subtraction cannot wrap, and
	   the text length claimed inside the body cannot reach past what was received. */
	if (mh.type == OZM_MT_ACK && mh.len <= (u32)(len - CDP_BODY_HEAD_LEN) &&
	    ParseAck((const char *)body + CDP_BODY_HEAD_LEN, (int)mh.len, &ack->error_code, &ack->seq) == 0)
		ok = true;
	kfree(body);
	return ok;
}

/* Reads "<decimal>" at p into *out; 1 when the whole quoted number fits. */
static int cdp_read_quoted_u64(const char *p, u64 *out)
{
	u64 v = 0;
	int digits = 0;

	if (*p++ != '"')
		return 0;
	while (*p >= '0' && *p <= '9') {
		u64 d = (u64)(*p - '0');

		/* Tests for overflow before multiplying. With v at 1844674407370955161, a digit 5 passes
		   and gives the largest u64, while a digit 6 lowers the limit to 1844674407370955160 and
		   is refused. */
		if (v > (~0ULL - d) / 10)
			return 0;
		v = v * 10 + d;
		p++;
		digits++;
	}
	if (!digits || *p != '"')
		return 0;
	*out = v;
	return 1;
}

/* Returns 1 and sets *out when the quoted number fits an int; otherwise returns 0 and leaves *out
   alone. For "-5" the sign is noted and "5", with its quotes, is rebuilt in tmp for the unsigned
   reader. */
static int cdp_read_quoted_int(const char *p, int *out)
{
	int neg = 0;
	u64 v;
	char tmp[24];
	size_t i = 0;

	/* "-<digits>" is read as the sign and the unsigned part. */
	if (p[0] == '"' && p[1] == '-') {
		neg = 1;
		tmp[i++] = '"';
		p += 2;
		/* Room is kept for the closing quote and the terminator. */
		while (i < sizeof(tmp) - 2 && *p && *p != '"')
			tmp[i++] = *p++;
		if (*p != '"')
			return 0;
		tmp[i++] = '"';
		tmp[i] = '\0';
		p = tmp;
	}
	/* The negative range is one larger: 2147483648 passes only with a minus sign. It is negated as
	   s64 because an int cannot hold the positive value. */
	if (!cdp_read_quoted_u64(p, &v) || v > (u64)INT_MAX + (u64)neg)
		return 0;
	*out = neg ? (int)(-(s64)v) : (int)v;
	return 1;
}

/* Looks for two keys by plain text search. Returns 0 when both are present, even if a value could
   not be read, -1 for a bad length, -2 without memory and -3 for a missing key. */
int ParseAck(const char *text, int len, int *error_code, u64 *seq)
{
	char *data, *p;
	int i, j = 0;

	if (len < 1 || len > CDP_ACK_TEXT_MAX) {
		printk("ParseAck: len[%d] is invalid\n", len);
		return -1;
	}
	/* The extra zero byte ends the string for strstr, as the received text need not be terminated. */
	data = kzalloc((size_t)len + 1, GFP_KERNEL);
	if (!data) {
		printk("ParseAck: kzalloc for data failed\n");
		return -2;
	}
	/* Blanks go first so that "error_code" : "0" matches a search key that ends in its colon. */
	for (i = 0; i < len; i++) {
		if (text[i] == '\t' || text[i] == '\n' || text[i] == ' ')
			continue;
		data[j++] = text[i];
	}

	p = strstr(data, "\"error_code\":");
	if (!p) {
		printk("ParseAck: error_code not found");
		kfree(data);
		return -3;
	}
	cdp_read_quoted_int(p + strlen("\"error_code\":"), error_code);

	/* Searches from the start again, so the keys may come in either order. */
	p = strstr(data, "\"sequence\":");
	if (!p) {
		printk("ParseAck: sequence not found");
		kfree(data);
		return -3;
	}
	cdp_read_quoted_u64(p + strlen("\"sequence\":"), seq);
	kfree(data);
	return 0;
}

/* Returns the full escaped length without the NUL, even when dst is too small, so a result of cap
   or more means the text was cut. For a"b it returns 4; with cap 4, dst holds a\" and the NUL. */
size_t cdp_json_escape(char *dst, size_t cap, const char *src)
{
	static const char hex[] = "0123456789abcdef";
	size_t n = 0;

	for (; *src; src++) {
		/* Unsigned, so that bytes from 0x80 up do not compare as below 0x20 where char is signed;
		   they are copied unchanged. */
		unsigned char c = (unsigned char)*src;
		char esc[7];
		size_t k, m;

		if (c == '"' || c == '\\') {
			esc[0] = '\\';
			esc[1] = (char)c;
			m = 2;
		} else if (c < 0x20) {
			esc[0] = '\\';
			esc[1] = 'u';
			esc[2] = '0';
			esc[3] = '0';
			esc[4] = hex[c >> 4];
			esc[5] = hex[c & 15];
			m = 6;
		} else {
			esc[0] = (char)c;
			m = 1;
		}
		for (k = 0; k < m; k++) {
			if (n + 1 < cap)
				dst[n] = esc[k];
			n++;
		}
	}
	if (cap)
		dst[n < cap ? n : cap - 1] = '\0';
	return n;
}

/* Sends one frame and waits for its acknowledgement. If sending fails, nothing is received and ack
   is left unset, so read it only after true. */
bool cdp_exchange(struct socket *s, int type, const void *payload, int n, struct cdp_ack *ack)
{
	struct cdp_packet head;

	if (n < 0)
		return false;
	cdp_frame_head(&head, type, n);
	return cdp_send_frame(s, &head, payload, n) && recv_ack(s, ack);
}

/* Sends a JSON text (with its NUL) as a frame of type and waits for an
 * acknowledgement with error code 0. */
static bool cdp_send_text(struct socket *s, int type, const char *text, int n)
{
	struct cdp_ack ack;

	return cdp_exchange(s, type, text, n, &ack) && ack.error_code == 0;
}

#define CDP_HANDSHAKE_FMT "{\"sequence\":\"1\",\"client_uuid\":\"%s\",\"client_name\":\"%s\",\"first_connection\":true}"
#define CDP_TASK_START_FMT                                                                                  \
	"{\"control_code\":1,\"control_type\":0,\"kernel_link\": true,\"is_cdp\":%s,\"seq_num\":\"1\","      \
	"\"task_id\":%d,\"task_type\":1,\"task_mode\":4,\"start_time\":\"%lld\",\"storage_path\":\"%s\","    \
	"\"module_type\":%d}"

/* Every text goes in escaped, and every buffer holds the longest text the
 * fields allow, so nothing is ever cut. */
#define CDP_UUID_ESC_MAX (CDP_JSON_ESCAPED_MAX(sizeof(cdp_agent.task_info.client_uuid)) + 1)
#define CDP_NAME_ESC_MAX (CDP_JSON_ESCAPED_MAX(sizeof(cdp_agent.task_info.client_name)) + 1)
#define CDP_PATH_ESC_MAX (CDP_JSON_ESCAPED_MAX(sizeof(cdp_agent.task_info.storage_path)) + 1)

bool send_handshake(struct socket *s)
{
	/* sizeof of the format already counts the NUL. */
	size_t cap = sizeof(CDP_HANDSHAKE_FMT) + CDP_UUID_ESC_MAX + CDP_NAME_ESC_MAX;
	char *uuid, *name, *text;
	int n;
	bool ok = false;

	uuid = kzalloc(CDP_UUID_ESC_MAX, GFP_KERNEL);
	name = kzalloc(CDP_NAME_ESC_MAX, GFP_KERNEL);
	text = kzalloc(cap, GFP_KERNEL);
	if (uuid && name && text) {
		cdp_json_escape(uuid, CDP_UUID_ESC_MAX, cdp_agent.task_info.client_uuid);
		cdp_json_escape(name, CDP_NAME_ESC_MAX, cdp_agent.task_info.client_name);
		n = snprintf(text, cap, CDP_HANDSHAKE_FMT, uuid, name);
		if (n > 0 && (size_t)n < cap)
			ok = cdp_send_text(s, OZM_MT_HANDSHAKE, text, n + 1);
	}
	/* kfree accepts NULL, so this one exit serves even when only some of the buffers were
	   allocated. */
	kfree(uuid);
	kfree(name);
	kfree(text);
	return ok;
}

bool start_task(struct socket *s)
{
	/* 5 is the length of "false", and 24 for each of the three numbers exceeds the 20 characters
	   of the longest 64-bit decimal with its sign. */
	size_t cap = sizeof(CDP_TASK_START_FMT) + 5 + 3 * 24 + CDP_PATH_ESC_MAX;
	char *path, *text;
	int n;
	bool ok = false;

	path = kzalloc(CDP_PATH_ESC_MAX, GFP_KERNEL);
	text = kzalloc(cap, GFP_KERNEL);
	if (path && text) {
		cdp_json_escape(path, CDP_PATH_ESC_MAX, cdp_agent.task_info.storage_path);
		n = snprintf(text, cap, CDP_TASK_START_FMT, cdp_agent.task_info.is_cdp ? "true" : "false",
			     cdp_agent.task_info.task_id, (long long)cdp_agent.task_info.snap_time, path,
			     cdp_agent.task_info.module_type);
		/* A length of cap or more would mean snprintf had cut the text, and then nothing is sent. */
		if (n > 0 && (size_t)n < cap)
			ok = cdp_send_text(s, OZM_MT_CONTROL, text, n + 1);
	}
	kfree(path);
	kfree(text);
	return ok;
}
