#include "bfclient2/bf_client_connection.h"

#include <sys/socket.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "bfclient2/bf_client.h"
#include "libbasic/bl_timeouts.h"

namespace fw {

namespace {

// Wait of a send thread for its link to be authenticated.
const uint32_t kAuthWaitMs = 100;
// Wait of a receive thread while its link is down (the client wakes it when
// the link comes up).
const uint32_t kIdleWaitMs = 1000;
// Longest wait of a send thread on one queue: while it waits on the shared
// queue its own packets (heartbeats, fail-overs) wait at most this long, and
// it reconsiders at least this often which queues it serves.
const uint32_t kSharedWaitMs = 100;

}  // namespace

int64_t BfMonotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ------------------------------------------------------- BfClientConnection

BfClientConnection::BfClientConnection()
    : is_master(false),
      error_time(0),
      packet_magic(FW_PACKET_MAGIC_NUM),
      is_authenticated(false),
      auth_retry_times(0),
      is_init(false),
      connecting(false),
      generation(0),
      send_closed(false),
      receive_progress(0),
      auth_fd(-1) {}

BfClientConnection::~BfClientConnection() {}

void BfClientConnection::LinkDown(uint64_t seen_generation) {
    bl::BlAutoLocker lock(&state_lock);
    if (seen_generation != generation.load() || connecting.load()) return;
    net_handle.NetShutdown();
    error_time.store(BfMonotonicMs());
}

void BfClientConnection::SendDown(uint64_t seen_generation) {
    bl::BlAutoLocker lock(&state_lock);
    if (seen_generation != generation.load() || connecting.load() || send_closed.load()) return;
    const int64_t now = BfMonotonicMs();
    receive_progress.store(now);
    send_closed.store(true);
    // Our end of the stream tells the peer that nothing more comes; a peer
    // that is gone has already ended its side, so the receiver meets the end
    // of the stream once it has read what is left.
    net_handle.NetShutdownSend();
    error_time.store(now);
}

void BfClientConnection::Halt() {
    bl::BlAutoLocker lock(&state_lock);
    if (auth_fd >= 0) {
        shutdown(auth_fd, SHUT_RDWR);
    } else {
        net_handle.NetShutdown();
    }
}

void BfClientConnection::WakeThreads() {
    send_thread.Wake();
    recv_thread.Wake();
    heart_thread.Wake();
}

// -------------------------------------------------------------- BfClientSend

BfClientSend::BfClientSend()
    : _connection(nullptr), _client(nullptr), _net_handle(nullptr), _send_queue(nullptr), _is_init(false) {}

BfClientSend::~BfClientSend() {}

bool BfClientSend::Init(BfClientConnection* connection, BfClient* client) {
    if (connection == nullptr || client == nullptr) return false;
    _connection = connection;
    _client = client;
    _net_handle = &connection->net_handle;
    _send_queue = &connection->send_queue;
    _is_init = true;
    return true;
}

bool BfClientSend::Run() {
    if (!_is_init) {
        std::cerr << "[BfClientSend] must be init first" << std::endl;
        return false;
    }
    std::cout << "[BfClientSend] start" << std::endl;
    BfClientConnection* master = &_client->_connection1;
    while (!CheckStop()) {
        const bool crypto = _client->IsCryptoEnabled();
        if (crypto && !_connection->IsUp(true)) {
            _wake.TimedWait(kAuthWaitMs);
            continue;
        }
        const bool serves = _connection->is_master ? (master->IsSending() || !_client->_IsDoubleLink())
                                                   : !master->IsSending();
        if (!serves) {
            // Short, so that a master coming back takes the shared queue over
            // without delay.
            _send_queue->visit(&BfClientSend::_DoSend, this, 0, kSharedWaitMs);
            continue;
        }
        if (!_send_queue->IsEmpty()) _send_queue->visit(&BfClientSend::_DoSend, this, 0, 1);
        if (!_client->_public_send_queue_lock.TryLock()) {
            // The other link drains the shared queue just now.
            _send_queue->visit(&BfClientSend::_DoSend, this, 0, kSharedWaitMs);
            continue;
        }
        if (!_send_queue->IsEmpty()) _send_queue->visit(&BfClientSend::_DoSend, this, 0, 1);
        _client->_public_send_queue.visit(&BfClientSend::_DoSendShared, this, 0, kSharedWaitMs);
        _client->_public_send_queue_lock.Unlock();
    }
    std::cout << "[BfClientSend] exit" << std::endl;
    return true;
}

void BfClientSend::_DoSend(void*& packet, void* sender) {
    static_cast<BfClientSend*>(sender)->SendOne(packet);
}

void BfClientSend::_DoSendShared(void*& packet, void* sender) {
    static_cast<BfClientSend*>(sender)->SendShared(packet);
}

void BfClientSend::SendShared(void*& packet) {
    // A batch is taken from the shared queue at one moment and sent over the
    // next ones; if the links changed meanwhile, the rest of the batch goes
    // to the link that serves the shared queue now instead of being lost on
    // a dead master or sent by the slave past a master that is back.
    if (packet != nullptr && _client->_IsDoubleLink()) {
        BfClientConnection* other = _client->_OtherLink(_connection);
        const bool master_up = _client->_connection1.IsSending();
        const bool still_serves = _connection->is_master ? master_up : !master_up;
        if (!still_serves && other->IsSending()) {
            if (!other->send_queue.Push(packet)) BfClientQueueFreeFunc(packet);
            packet = nullptr;
            return;
        }
    }
    SendOne(packet);
}

void BfClientSend::SendOne(void*& packet) {
    if (packet == nullptr) return;
    FwPacketHeader* header = FwHeaderOf(packet);
    const int32_t body_len = header->GetBodyLen();
    if (body_len < 0) {
        BfClientQueueFreeFunc(packet);
        return;
    }
    const int total = static_cast<int>(sizeof(FwPacketHeader)) + body_len;
    header->magic_num = _connection->packet_magic.load();
    const bool double_link = _client->_IsDoubleLink();
    if (double_link) header->AddFlag(FW_FLAG_DOUBLE_LINK);
    if (!_connection->is_master) header->AddFlag(FW_FLAG_SLAVE_LINK);

    const uint64_t seen = _connection->Generation();
    if (!_connection->IsConnected()) {
        BfClientQueueFreeFunc(packet);
        return;
    }
    // An empty packet asks for an answer: unanswered ones are how a silent
    // peer is found.
    const bool need_ack = (header->len_flag & 0x0FFFFFFFu) == 0;
    // Once a send has failed the link only drains what the peer sent: later
    // packets go the way of the failed one.
    if (_connection->IsSending()) {
        if (_net_handle->NetSend(total, static_cast<const char*>(packet), need_ack) == 0) {
            BfClientQueueFreeFunc(packet);
            return;
        }
        if (_connection->IsConnected() && _connection->Generation() == seen) {
            std::cerr << "[BfClientSend::_DoSend] send fail" << std::endl;
            if (_net_handle->_CheckAckCounter() || _connection->recv_thread.IsHolding()) {
                // A receiver inside a packet, or waiting for room behind a
                // slow handler, has not heard the answers yet: that is no
                // silence of the peer.
                _connection->SendDown(seen);
            } else {
                // Refused for the peer's long silence: it has sent nothing
                // that could still be read, and would not close either.
                _connection->LinkDown(seen);
            }
        }
    }
    if (body_len > 0 && double_link) {
        BfClientConnection* other = _client->_OtherLink(_connection);
        // A packet the slave failed goes to the master only while the master
        // can send; the master hands its failures to the slave whatever the
        // slave's state.
        if (_connection->is_master || other->IsSending()) {
            if (!other->send_queue.Push(packet)) BfClientQueueFreeFunc(packet);
            packet = nullptr;
            return;
        }
    }
    BfClientQueueFreeFunc(packet);
}

// -------------------------------------------------------------- BfClientRecv

BfClientRecv::BfClientRecv()
    : _connection(nullptr),
      _client(nullptr),
      _net_handle(nullptr),
      _recv_queue(nullptr),
      _is_init(false),
      _holding(false) {}

BfClientRecv::~BfClientRecv() {}

bool BfClientRecv::Init(BfClientConnection* connection, SockEventQueue* recv_queue, BfClient* client) {
    if (connection == nullptr || recv_queue == nullptr || client == nullptr) return false;
    _connection = connection;
    _recv_queue = recv_queue;
    _client = client;
    _net_handle = &connection->net_handle;
    _is_init = true;
    return true;
}

bool BfClientRecv::_CheckNet() { return _connection != nullptr && _connection->IsConnected(); }

namespace {

// The link's socket as the receive thread's byte source.
class SocketSource : public BfClientRecv::Source {
public:
    explicit SocketSource(bl::BlNetwork* net) : _net(net) {}
    bool Read(char* buf, int len) override { return _net->NetRecv(len, buf, 0) == 0; }

private:
    bl::BlNetwork* _net;
};

}  // namespace

bool BfClientRecv::Run() {
    if (!_is_init) {
        std::cerr << "[BfClientRecv] must be init first" << std::endl;
        return false;
    }
    std::cout << "[BfClientRecv] start" << std::endl;
    SocketSource socket(_net_handle);
    while (!CheckStop()) {
        if (!_connection->IsUp(_client->IsCryptoEnabled())) {
            // The client wakes this wait when the link comes up.
            _wake.TimedWait(kIdleWaitMs);
            continue;
        }
        ReceiveOne(socket);
    }
    std::cout << "[BfClientRecv] exit" << std::endl;
    return true;
}

bool BfClientRecv::ReceiveOne(Source& source) {
    const uint64_t seen = _connection->Generation();
    FwPacketHeader header;
    memset(&header, 0, sizeof(header));
    if (!source.Read(reinterpret_cast<char*>(&header), static_cast<int>(sizeof(header)))) {
        if (!CheckStop()) std::cerr << "[BfClientRecv] recv header error" << std::endl;
        _connection->LinkDown(seen);
        return false;
    }
    _connection->NoteReceiveProgress();
    const int32_t body_len = header.GetBodyLen();
    // Answers to heartbeats, and headers announcing no body, end here.
    if (body_len <= 0) return true;
    if (body_len > _client->GetMaxRecvBodyLen()) {
        std::cerr << "[BfClientRecv] body length out of range:" << body_len << std::endl;
        _connection->LinkDown(seen);
        return false;
    }
    _holding.store(true);
    const bool ok = ReceiveBody(source, header, seen);
    _holding.store(false);
    return ok;
}

bool BfClientRecv::ReceiveBody(Source& source, const FwPacketHeader& header, uint64_t seen) {
    const int32_t body_len = header.GetBodyLen();
    const int64_t bytes = FwPacketBytes(body_len);
    // Over the client's receive allowance the socket is not read: the peer
    // is slowed down by its own send buffer instead of filling this memory.
    if (!_client->_ReserveRecvBytes(bytes, _connection, seen, this)) return false;
    void* packet = malloc(static_cast<size_t>(bytes));
    if (packet == nullptr) {
        // The body cannot be skipped without reading it: the stream is lost.
        std::cerr << "[BfClientRecv] recv body error" << std::endl;
        _client->_ReleaseRecvBytes(bytes, true);
        _connection->LinkDown(seen);
        return false;
    }
    memcpy(packet, &header, sizeof(header));
    bool ok = source.Read(FwBodyOf(packet), body_len);
    if (!ok) {
        if (!CheckStop()) std::cerr << "[BfClientRecv] recv body error" << std::endl;
    } else if (_client->IsCryptoEnabled() && (header.GetFlag() & FW_FLAG_ENCRYPTED)) {
        // A head flagged as enciphered must hold the whole enciphered block;
        // a shorter body is a framing fault of the peer.
        ok = body_len >= FW_CRYPT_LEN && FwDecryptBodyHead(packet);
        if (!ok) std::cerr << "[BfClientRecv] decrypt body error" << std::endl;
    }
    if (ok && _recv_queue->Push(packet)) {
        _connection->NoteReceiveProgress();
        return true;
    }
    free(packet);
    _client->_ReleaseRecvBytes(bytes, true);
    _connection->LinkDown(seen);
    return false;
}

// --------------------------------------------------------- BfClientHeartbeat

BfClientHeartbeat::BfClientHeartbeat()
    : _client(nullptr),
      _connection(nullptr),
      _net_handle(nullptr),
      _send_queue(nullptr),
      _heartbeat_period(0),
      _payload(nullptr),
      _is_init(false) {}

BfClientHeartbeat::~BfClientHeartbeat() { _ResetPayload(); }

bool BfClientHeartbeat::Init(BfClient* client, BfClientConnection* connection, int heartbeat_period) {
    if (client == nullptr || connection == nullptr || heartbeat_period <= 0) return false;
    _client = client;
    _connection = connection;
    _net_handle = &connection->net_handle;
    _send_queue = &connection->send_queue;
    _heartbeat_period = heartbeat_period;
    _is_init = true;
    return true;
}

bool BfClientHeartbeat::Run() {
    if (!_is_init) {
        std::cerr << "[BfClientHeartbeat] must be init first" << std::endl;
        return false;
    }
    std::cout << "[BfClientHeartbeat] start" << std::endl;
    while (!CheckStop()) {
        if (_connection->IsUp(_client->IsCryptoEnabled())) SendHeartbeat();
        const uint64_t period_ms = static_cast<uint64_t>(_heartbeat_period) * bl::BlTimeouts::HeartbeatUnitMs();
        const int64_t deadline = BfMonotonicMs() + static_cast<int64_t>(period_ms);
        // Only a stop ends the period early: other wakes are for other threads.
        for (int64_t left = static_cast<int64_t>(period_ms); left > 0 && !CheckStop();
             left = deadline - BfMonotonicMs()) {
            _wake.TimedWait(static_cast<uint32_t>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left));
        }
    }
    std::cout << "[BfClientHeartbeat] exit" << std::endl;
    return true;
}

void BfClientHeartbeat::SendHeartbeat() {
    if (!_is_init) return;
    HeartPayload* payload = GetPayload();
    const int len = payload != nullptr ? payload->payload_len : 0;
    const char* bytes = payload != nullptr ? reinterpret_cast<const char*>(payload + 1) : nullptr;
    void* packet = FwNewPacket(_client->_GetClientUUID(), 0, bytes, len);
    free(payload);
    // Without memory this heartbeat is skipped; the next period tries again.
    if (packet == nullptr) return;
    if (!_send_queue->Push(packet)) free(packet);
}

void BfClientHeartbeat::UpdatePayload(const void* data, int len) {
    if (data == nullptr || len <= 0 || len > FW_MAX_BODY_LEN) return;
    HeartPayload* payload = static_cast<HeartPayload*>(malloc(sizeof(HeartPayload) + static_cast<size_t>(len)));
    if (payload == nullptr) return;
    payload->payload_len = len;
    memcpy(payload + 1, data, static_cast<size_t>(len));
    HeartPayload* old = nullptr;
    {
        bl::BlAutoLocker lock(&_payload_lock);
        old = _payload;
        _payload = payload;
    }
    free(old);
}

BfClientHeartbeat::HeartPayload* BfClientHeartbeat::GetPayload() {
    bl::BlAutoLocker lock(&_payload_lock);
    HeartPayload* payload = _payload;
    _payload = nullptr;
    return payload;
}

void BfClientHeartbeat::_ResetPayload() { free(GetPayload()); }

}  // namespace fw
