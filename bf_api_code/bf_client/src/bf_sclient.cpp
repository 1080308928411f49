#include "bfclient2/bf_sclient.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bfclient2/bf_client.h"
#include "bfclient2/fw_packet_header.h"
#include "libbasic/bl_auth.h"
#include "libbasic/bl_file.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_thread.h"
#include "libbasic/bl_timeouts.h"

namespace fw {

namespace {

const int kHeaderLen = static_cast<int>(sizeof(FwPacketHeader));

bl::BlTime SecondsFromNow(uint32_t seconds) {
    return bl::BlTime::Now(bl::BlTime::MONOTONIC) + bl::BlTime::Seconds(static_cast<int64_t>(seconds));
}

}  // namespace

BfSClient::BfSClient()
    : _server_port(-1),
      _ack_timeout(0),
      _enable_crypto(false),
      _packet_magic(FW_PACKET_MAGIC_NUM),
      _is_init(false),
      _is_auth(false),
      _timed_out(false) {}

BfSClient::BfSClient(const char* server_ip, int server_port, uint32_t ack_timeout, bool enable_crypto)
    : BfSClient() {
    _server_ip = server_ip != nullptr ? server_ip : "";
    _server_port = server_port;
    _ack_timeout = ack_timeout;
    _enable_crypto = enable_crypto;
}

BfSClient::BfSClient(const char* sock_path, uint32_t ack_timeout) : BfSClient() {
    _sock_path = sock_path != nullptr ? sock_path : "";
    _ack_timeout = ack_timeout;
}

BfSClient::~BfSClient() { _Close(); }

void BfSClient::_Close() {
    _net_handle.NetShutdown();
    if (!_client_sock_path.empty()) bl::BlFile::BlFileUnlink(_client_sock_path);
    if (!_client_sock_dir.empty()) rmdir(_client_sock_dir.c_str());
    _client_sock_path.clear();
    _client_sock_dir.clear();
    _is_init = false;
    _is_auth = false;
}

void BfSClient::SetServerIP(const char* server_ip) { _server_ip = server_ip != nullptr ? server_ip : ""; }

void BfSClient::SetServerPort(int server_port) { _server_port = server_port; }

void BfSClient::SetAckTimeout(uint32_t ack_timeout) { _ack_timeout = ack_timeout; }

void BfSClient::SetSendLimit(uint64_t limit) { _net_handle.SetSendLimit(limit); }

uint32_t BfSClient::_TimeLimit() const {
    if (_ack_timeout != 0) return _ack_timeout;
    // 0 sets no limit of its own: it takes the acknowledgement wait of the
    // agent's links, for a silent server must not hold a request for ever.
    const uint32_t ms = bl::BlTimeouts::AckWaitMs();
    const uint32_t seconds = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
    return seconds != 0 ? seconds : 1;
}

int BfSClient::_InitNetwork() { return _InitNetwork(SecondsFromNow(_TimeLimit())); }

int BfSClient::_InitNetwork(const bl::BlTime& deadline) {
    if (_is_init) return BF_SHORT_CLIENT_OK;
    if (_server_ip.empty() && _sock_path.empty()) return BF_SHORT_CLIENT_ERROR_INVALID_IP;
    // A port beyond 16 bits would wrap to some other port.
    if (!_server_ip.empty() && (_server_port < 0 || _server_port > 65535)) return BF_SHORT_CLIENT_ERROR_INVALID_PORT;
    _net_handle.NetShutdown();
    if (_net_handle.NetSetCommWay(1) != 0) return BF_SHORT_CLIENT_ERROR_CONNECT_FAILED;
    const bool tcp = !_server_ip.empty();
    int rc;
    if (tcp) {
        rc = bl::BlNetwork::IsIPv6(_server_ip) ? _net_handle.NetInitV6("::", 0) : _net_handle.NetInitV4("0.0.0.0", 0);
    } else {
        // The socket file goes into a directory of its own, made for this
        // client alone: nobody else can put a file at its name or reach it.
        std::string tmpl = std::string(CLIENT_SOCKE_PATH) + "bfsclient.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        rc = -1;
        if (mkdtemp(buf.data()) != nullptr) {
            _client_sock_dir = buf.data();
            _client_sock_path =
                _client_sock_dir + "/" + std::to_string(bl::BlThread::GetCurrentID()) + ".sock";
            rc = _net_handle.NetInit2(_client_sock_path);
        }
    }
    if (rc != 0) {
        _Close();
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "NetInit failed");
        return BF_SHORT_CLIENT_ERROR_CONNECT_FAILED;
    }
    rc = tcp ? _net_handle.NetConnectBefore(_server_ip.c_str(), _server_port, deadline)
             : _net_handle.NetConnect2Before(_sock_path, deadline);
    if (rc != 0) {
        const int err = errno;
        _timed_out = err == ETIMEDOUT;
        _Close();
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "NetConnect{%s:%d} failed, err:%d",
                 tcp ? _server_ip.c_str() : _sock_path.c_str(), _server_port, err);
        return BF_SHORT_CLIENT_ERROR_CONNECT_FAILED;
    }
    _net_handle.SetNetError(bl::BlNetwork::NET_ERR_OK);
    _is_init = true;
    _is_auth = false;
    return BF_SHORT_CLIENT_OK;
}

int BfSClient::SendData(const void* data, int len, void** out, int* out_len) {
    if (data == nullptr || len < 1 || len > FW_MAX_BODY_LEN) return BF_SHORT_CLIENT_ERROR_INVALID_PARAM;
    // Connecting, authenticating and sending the request share one deadline:
    // an address that drops the SYN, a peer that trickles its authentication
    // answer or one that stops reading ends the request when it passes.
    const bl::BlTime deadline = SecondsFromNow(_TimeLimit());
    _timed_out = false;
    int rc = _InitNetwork(deadline);
    if (rc != BF_SHORT_CLIENT_OK) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Init network connection failed, err:%d", rc);
        return rc;
    }
    // One exchange per connection: once the link is authenticated, a second
    // one would put its frame where the server expects a packet.
    if (_enable_crypto && !_is_auth) {
        uint32_t magic = _packet_magic;
        const bl::BlTime auth_start = bl::BlTime::Now(bl::BlTime::MONOTONIC);
        if (!bl::BlAuth::RequestAuth(_net_handle.NetGetFd(), magic, bl::BlAuth::AUTH_CRYPTO_AES, deadline)) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Authenticate failed");
            // Every wait of the exchange ends at the request's deadline or at
            // the exchange's own limit, whichever comes first: a failure at
            // that moment is the peer's silence.
            const bl::BlTime auth_limit =
                auth_start + bl::BlTime::Seconds(static_cast<int64_t>(bl::BlTimeouts::AuthSeconds()));
            const bl::BlTime now = bl::BlTime::Now(bl::BlTime::MONOTONIC);
            _timed_out = !(now < deadline) || !(now < auth_limit);
            // What is left of the exchange on the stream cannot be framed.
            _Close();
            return BF_SHORT_CLIENT_ERROR_RECV_FAILED;
        }
        _packet_magic = magic;
        _is_auth = true;
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Auth ok, magic[%u]", _packet_magic);
    }
    void* packet = FwNewPacket(std::string(), 0, static_cast<const char*>(data), len);
    if (packet == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Allocate memory failed");
        return BF_SHORT_CLIENT_ERROR_NO_MEM;
    }
    FwHeaderOf(packet)->magic_num = _packet_magic;
    // From 48 bytes on, the head of the body goes enciphered.
    if (_enable_crypto && !FwEncryptBodyHead(packet, FW_CRYPT_LEN - 1)) {
        free(packet);
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Send data failed, err:%d", 0);
        return BF_SHORT_CLIENT_ERROR_SEND_FAILED;
    }
    _net_handle.SetNetError(bl::BlNetwork::NET_ERR_OK);
    rc = _net_handle.NetSendBefore(kHeaderLen + len, static_cast<const char*>(packet), false, deadline);
    free(packet);
    if (rc != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Send data failed, err:%d", rc);
        _timed_out = _net_handle.GetNetError() == bl::BlNetwork::NET_ERR_TIMEOUT;
        // Part of the request may be on the stream: whatever followed on this
        // connection would be read as the rest of it.
        _Close();
        return BF_SHORT_CLIENT_ERROR_SEND_FAILED;
    }
    if (out == nullptr || out_len == nullptr) return BF_SHORT_CLIENT_OK;
    rc = _RecvAck(out, out_len);
    if (rc != BF_SHORT_CLIENT_OK) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Recv ack failed, err:%d", rc);
        _timed_out = rc == BF_SHORT_CLIENT_ERROR_ACK_TIMEOUT;
        return rc;
    }
    return BF_SHORT_CLIENT_OK;
}

int BfSClient::_RecvAck(void** out, int* out_len) {
    if (out == nullptr || out_len == nullptr) return BF_SHORT_CLIENT_ERROR_INVALID_PARAM;
    *out_len = 0;
    *out = nullptr;
    // The error code is sticky: start from a clean one so that only this
    // receive decides between a time-out and another failure.
    _net_handle.SetNetError(bl::BlNetwork::NET_ERR_OK);
    // One limit for the whole answer, header and body together: a server
    // that sends a byte now and then must not hold the caller for as many
    // time-outs as the answer has pieces.
    const bl::BlTime deadline = SecondsFromNow(_TimeLimit());
    auto receive = [&](int len, char* buf) { return _net_handle.NetRecvBefore(len, buf, deadline); };
    // A failed answer leaves the connection out of step: a late answer, or
    // the rest of this one, would be taken for the answer to the next
    // request. Every failure below closes it; the next request connects anew.
    auto fail = [this](int code) {
        _Close();
        return code;
    };
    auto failed_receive = [&]() {
        return fail(_net_handle.GetNetError() == bl::BlNetwork::NET_ERR_TIMEOUT ? BF_SHORT_CLIENT_ERROR_ACK_TIMEOUT
                                                                                : BF_SHORT_CLIENT_ERROR_RECV_FAILED);
    };
    FwPacketHeader header;
    if (receive(kHeaderLen, reinterpret_cast<char*>(&header)) != 0) return failed_receive();
    const int32_t body_len = header.GetBodyLen();
    const bool enciphered = _enable_crypto && (header.GetFlag() & FW_FLAG_ENCRYPTED) != 0;
    // A length the peer may not send, or an enciphered head the body cannot
    // hold, is refused before anything is allocated; the stream is then out
    // of step, so the connection goes too.
    if (body_len < 0 || body_len > BF_DEFAULT_MAX_RECV_BODY_LEN || (enciphered && body_len > 0 && body_len < FW_CRYPT_LEN)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "_RecvAck: body length %d refused", body_len);
        return fail(BF_SHORT_CLIENT_ERROR_RECV_FAILED);
    }
    if (body_len == 0) return BF_SHORT_CLIENT_OK;
    void* block = malloc(static_cast<size_t>(kHeaderLen) + static_cast<size_t>(body_len));
    if (block == nullptr) return fail(BF_SHORT_CLIENT_ERROR_NO_MEM);
    memcpy(block, &header, sizeof(header));
    char* body = FwBodyOf(block);
    memset(body, 0, static_cast<size_t>(body_len));
    if (receive(body_len, body) != 0) {
        free(block);
        return failed_receive();
    }
    if (enciphered && !FwDecryptBodyHead(block)) {
        free(block);
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "_RecvAck: decrypt failed");
        return fail(BF_SHORT_CLIENT_ERROR_RECV_FAILED);
    }
    // The caller gets the body at the start of the block it frees.
    memmove(block, body, static_cast<size_t>(body_len));
    *out = block;
    *out_len = body_len;
    return BF_SHORT_CLIENT_OK;
}

}  // namespace fw
