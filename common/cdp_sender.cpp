#include "common/cdp_sender.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bfclient2/fw_packet_header.h"
#include "common/cdp_frame.h"
#include "common/config/wardlen_config_service.h"
#include "common/futuretask/future_task.h"
#include "define/ozm_common_error.h"
#include "libbasic/bl_auth.h"
#include "libbasic/bl_function.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_time.h"
#include "libbasic/bl_timeouts.h"
#include "protocol/json_message/ozm_ctrl_message.h"

namespace {

const int kHeaderLen = static_cast<int>(sizeof(fw::FwPacketHeader));

void SenderLog(int level, const char* event, const char* file, int line, const char* function, const char* text) {
    CommonLog(level, bl::BL_LOG_MODULE_SYSTEM, event, "", file, line, function, "%s", text);
}

}  // namespace

CCdpSender::CCdpSender(CdpCoreAgent* core_agent, ICdpSenderOnReceive* receiver)
    : _core_agent(core_agent),
      _conn(NULL),
      _packet_magic(0),
      _receiver(receiver),
      _destroyed(false),
      _link_down(false),
      _send_down(false),
      _peer_gone(false),
      _waits_cancelled(false),
      _error_reported(false) {}

CCdpSender::~CCdpSender() {
    Destroy();
    SenderLog(bl::BL_LOG_INFO, "DataLink", __FILE__, __LINE__, __FUNCTION__, "CCdpSender::JoinThread");
    JoinThread();
    SenderLog(bl::BL_LOG_INFO, "DataLink", __FILE__, __LINE__, __FUNCTION__, "CCdpSender::JoinThread return");
    delete _conn;
    _conn = NULL;
}

int CCdpSender::Init(const char* server_ip, int server_port) {
    if (_conn != NULL) return OZM_ERROR_CDP_DATALINK_FAILED;  // a sender serves one connection
    _conn = new bl::BlNetwork();
    _conn->NetSetCommWay(1);
    _conn->NetInitV4("0.0.0.0", 0);
    // A stalled data server fails a send after this long (Destroy ends a
    // blocked send at once); it also bounds the connect.
    _conn->SetSendTimeout(static_cast<int>(bl::BlTimeouts::DataLinkSendSeconds()));
    if (server_ip == NULL || server_port < 1 || server_port > 65535 ||
        _conn->NetConnect(server_ip, server_port) != 0) {
        CommonLog(bl::BL_LOG_ERROR, bl::BL_LOG_MODULE_SYSTEM, "DataLink", "", __FILE__, __LINE__, __FUNCTION__,
                  "connect to data server %s:%d failed", server_ip != NULL ? server_ip : "(null)", server_port);
        _send_down.store(true);
        _conn->NetShutdown();
        return OZM_ERROR_CDP_DATALINK_FAILED;
    }
    if (cdp::WardlenConfigService::Instance().IsCryptoEnabled()) {
        SenderLog(bl::BL_LOG_INFO, "DataLink", __FILE__, __LINE__, __FUNCTION__, "Authenticate start");
        // Destroy may shut the connection down meanwhile (the task is being
        // stopped): the exchange ends, and its descriptor stays valid.
        uint32_t magic = 0;
        const bool authenticated = _conn->WithFd([&magic](int fd) {
            return fd > 0 && bl::BlAuth::RequestAuth(fd, magic, bl::BlAuth::AUTH_CRYPTO_AES);
        });
        _packet_magic = magic;
        if (!authenticated) {
            SenderLog(bl::BL_LOG_ERROR, "DataLink", __FILE__, __LINE__, __FUNCTION__, "Authenticate failed");
            _send_down.store(true);
            _conn->NetShutdown();
            return OZM_ERROR_CDP_DATALINK_FAILED;
        }
    }
    return 0;
}

int CCdpSender::SendData(const char* frame, int len) {
    if (_conn == NULL || frame == NULL || len < kHeaderLen || _send_down.load()) return -1;
    fw::FwPacketHeader header;
    memcpy(&header, frame, sizeof(header));
    header.magic_num = _packet_magic;
    bl::BlAutoLocker lock(&_send_mutex);
    if (_conn->NetSend(kHeaderLen, reinterpret_cast<const char*>(&header), false) != 0 ||
        (len > kHeaderLen && _conn->NetSend(len - kHeaderLen, frame + kHeaderLen, false) != 0)) {
        _send_down.store(true);
        _link_down.store(true);
        _conn->NetShutdown();
        return -1;
    }
    return 0;
}

int CCdpSender::SendSeqMsg(unsigned long seq, const char* frame, int len, ozm::OzmAckMsg* ack) {
    CFutureTask future(seq);
    {
        bl::BlAutoLocker lock(&_waiter_mutex);
        _waiters.push_back(&future);
    }
    struct WaiterScope {
        CCdpSender* sender;
        CFutureTask* future;
        ~WaiterScope() {
            bl::BlAutoLocker lock(&sender->_waiter_mutex);
            std::vector<CFutureTask*>& w = sender->_waiters;
            w.erase(std::remove(w.begin(), w.end(), future), w.end());
        }
    } scope = {this, &future};

    if (SendData(frame, len) != 0) return OZM_ERROR_CDP_DATALINK_FAILED;
    // A link that broke or was destroyed, or waits cancelled, before the wait
    // began end it too: the flags are read after the waiter was published.
    const bool no_wait = _link_down.load() || _waits_cancelled.load();
    CCdpProtAck* got = no_wait ? future.get(0) : future.get(bl::BlTimeouts::AckWaitMs());
    if (got == NULL) {
        return _link_down.load() ? OZM_ERROR_CDP_DATALINK_FAILED : OZM_ERROR_CDP_WAITACK_TIMEOUT;
    }
    if (ack != NULL) ack->Load(got->_data);
    return got->_status;
}

bool CCdpSender::ReadFromConnection(void* context, char* buffer, int len) {
    CCdpSender* self = static_cast<CCdpSender*>(context);
    return self->_conn->NetRecv(len, buffer, 0) == 0;
}

bool CCdpSender::Run() {
    if (_conn == NULL) return false;
    ReceiveLoop(&CCdpSender::ReadFromConnection, this);
    return true;
}

void CCdpSender::ReceiveLoop(ReadExactly read, void* context) {
    char header_buf[sizeof(fw::FwPacketHeader)];
    std::vector<char> frame;
    bool failed = false;
    while (!CheckStop()) {
        if (!read(context, header_buf, kHeaderLen)) {
            failed = true;
            _peer_gone.store(true);
            LinkFailed("receive of a packet header failed", true);
            break;
        }
        fw::FwPacketHeader header;
        memcpy(&header, header_buf, sizeof(header));
        const int32_t body_len = header.GetBodyLen();
        if (body_len <= 0) continue;
        if (body_len < CDP_MIN_RECV_BODY_LEN || body_len > CDP_MAX_RECV_BODY_LEN) {
            failed = true;
            LinkFailed("packet body length out of range", false);
            break;
        }
        frame.resize(static_cast<size_t>(kHeaderLen + body_len));
        memcpy(&frame[0], header_buf, sizeof(header_buf));
        if (!read(context, &frame[kHeaderLen], body_len)) {
            failed = true;
            _peer_gone.store(true);
            LinkFailed("receive of a packet body failed", true);
            break;
        }
        if (header.GetFlag() & fw::FW_FLAG_ENCRYPTED) {
            if (body_len < fw::FW_CRYPT_LEN) {
                failed = true;
                LinkFailed("enciphered packet body shorter than 48 bytes", false);
                break;
            }
            if (!fw::FwDecryptBodyHead(&frame[0])) {
                failed = true;
                LinkFailed("cannot decipher a packet body", false);
                break;
            }
        }
        OzmMsgHeader msg_header;
        memcpy(&msg_header, &frame[kHeaderLen + sizeof(OzmModuleHeader)], sizeof(msg_header));
        if (msg_header.type != OZM_MT_ACK) {
            if (_receiver != NULL) _receiver->OnReceice(&frame[0], kHeaderLen + body_len);
            continue;
        }
        // The payload length comes from the peer: it must lie inside the body.
        if (msg_header.len < 0 || msg_header.len > body_len - CDP_BODY_HEAD_LEN) {
            failed = true;
            LinkFailed("acknowledgement length outside its packet body", false);
            break;
        }
        const std::string text(&frame[kHeaderLen + CDP_BODY_HEAD_LEN], static_cast<size_t>(msg_header.len));
        ozm::OzmAckMsg ack;
        if (!ack.Load(text)) {
            failed = true;
            LinkFailed("acknowledgement does not load", false);
            break;
        }
        if (_receiver != NULL) _receiver->OnAcknowledge(ack.GetSequence(), ack.GetErrorCode());
        CFutureManager::ins()->FinishFutureTask(ack.GetSequence(), ack.GetErrorCode(), text);
    }
    // Stopped by Destroy between two receives: the link is gone all the same.
    if (!failed) LinkFailed("data link destroyed", true);
}

void CCdpSender::LinkFailed(const char* why, bool send_too) {
    // A malformed frame leaves the stream to the peer intact: what the task
    // still sends (its finish) can reach it.
    if (send_too) _send_down.store(true);
    _link_down.store(true);
    WakeWaiter();
    if (_error_reported.exchange(true)) return;
    if (_destroyed.load()) {
        SenderLog(bl::BL_LOG_INFO, "DataLink", __FILE__, __LINE__, __FUNCTION__, "data link closed");
    } else {
        CommonLog(bl::BL_LOG_ERROR, bl::BL_LOG_MODULE_SYSTEM, "DataLink", "", __FILE__, __LINE__, __FUNCTION__,
                  "data link failed: %s", why);
    }
    if (_receiver != NULL) _receiver->OnError(OZM_ERROR_CDP_DATALINK_FAILED);
}

void CCdpSender::WakeWaiter() {
    bl::BlAutoLocker lock(&_waiter_mutex);
    for (size_t i = 0; i < _waiters.size(); ++i) _waiters[i]->Wake();
}

void CCdpSender::CancelWaits() {
    _waits_cancelled.store(true);
    WakeWaiter();
}

int CCdpSender::Destroy() {
    _destroyed.store(true);
    _send_down.store(true);
    _link_down.store(true);
    if (_conn != NULL) _conn->NetShutdown();
    StopThread();
    WakeWaiter();
    return 0;
}

int CCdpSender::ShutdownSend(uint32_t drain_ms) {
    if (_conn == NULL) return -1;
    {
        bl::BlAutoLocker lock(&_send_mutex);
        // The peer's close was already read: everything it sent is read too.
        if (_peer_gone.load() && !_destroyed.load()) return 0;
        if (_send_down.load()) return -1;
        if (_conn->NetShutdownSend() != 0) return -1;
        _send_down.store(true);
    }
    // The receive thread marks the link down when it reads the peer's close
    // (which may have happened just now, after the check above) and also when
    // a malformed frame ends it, when nobody reads the peer's close any more.
    // It marks the peer gone before the link down, so once the link is down
    // the peer flag tells the two apart.
    const bl::BlTime end = bl::BlTime::Now(bl::BlTime::MONOTONIC) + bl::BlTime::MilliSeconds(drain_ms);
    while (!_link_down.load()) {
        if (!(bl::BlTime::Now(bl::BlTime::MONOTONIC) < end)) return 1;
        bl::BlFunction::BlMSleep(5);
    }
    if (_destroyed.load()) return -1;
    return _peer_gone.load() ? 0 : 1;
}
