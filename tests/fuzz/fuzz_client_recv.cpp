// The client framework's receive path, fed what a control server sends: the
// receive step of a link (BfClientRecv::ReceiveOne, the code a connected
// client's receive thread runs for each packet) reads the input as the
// server's stream, with encryption on, and queues the packets for the client
// thread. The step runs on this thread over the input's bytes (no socket,
// no thread), packet after packet, until the stream ends or the link is
// brought down. Every queued packet must hold the body its header announces,
// and the receive allowance must all come back.
#include <cstring>
#include <iostream>
#include <memory>

#include "bfclient2/bf_client.h"
#include "fuzz_support.h"

namespace {

fw::BfClient* g_client = nullptr;
const int kMaxBody = 65536;

// The client thread's view of a queued packet: a header and the body it
// announces, in one block.
void CheckPacket(void*& packet, void*) {
    if (packet == nullptr) return;
    const fw::FwPacketHeader* header = fw::FwHeaderOf(packet);
    const int32_t len = header->GetBodyLen();
    if (len <= 0 || len > kMaxBody) abort();
    const char* body = fw::FwBodyOf(packet);
    volatile char last = body[len - 1];
    (void)last;
    fw::BfClientQueueFreeFunc(packet);
    // As the client thread does: the packet's receive allowance comes back.
    g_client->_ReleaseRecvBytes(fw::FwPacketBytes(len), true);
}

// The input as the link's stream; reading past its end fails as a closed
// socket does.
class InputSource : public fw::BfClientRecv::Source {
public:
    InputSource(const uint8_t* data, size_t size) : _data(data), _left(size) {}
    bool Read(char* buf, int len) override {
        if (len < 0 || static_cast<size_t>(len) > _left) {
            _left = 0;
            return false;
        }
        memcpy(buf, _data, static_cast<size_t>(len));
        _data += len;
        _left -= static_cast<size_t>(len);
        return true;
    }

private:
    const uint8_t* _data;
    size_t _left;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogs();
    fuzz::InstallTestKey();
    // Every input ends with the link's "recv header error" (or a fault's)
    // line on standard error: a line per execution says nothing, and
    // findings are reported by the fuzzer and the sanitizers themselves.
    std::cerr.rdbuf(nullptr);
    fw::BfClientConfig conf;
    conf.server_ip = "127.0.0.1";
    conf.server_port = 1;
    conf.conn_type = fw::BF_CONN_TYPE_LONG;
    conf.heartbeat_period = 1;
    conf.read_queue_size = 100;
    conf.write_queue_size = 100;
    conf.work_thread_num = 1;
    conf.enable_crypto = 1;
    // Configured, never started: the receive step asks it only for the
    // encryption setting, the longest body and the receive allowance.
    g_client = new fw::BfClient();
    if (!g_client->Init(conf)) abort();
    // Small enough that the fuzzer reaches the refusal of longer bodies.
    if (!g_client->SetMaxRecvBodyLen(kMaxBody)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<fw::BfClientConnection> connection(new fw::BfClientConnection());
    fw::SockEventQueue queue;
    if (!queue.Init(10000, &fw::BfClientQueueFreeFunc)) abort();
    connection->is_master = true;
    connection->is_authenticated.store(true);
    connection->connecting.store(false);
    fw::BfClientRecv& receiver = connection->recv_thread;
    if (!receiver.Init(connection.get(), &queue, g_client)) abort();
    InputSource source(data, size);
    // Each step takes at least a header off the input, so the stream ends.
    bool more = true;
    while (more) {
        more = receiver.ReceiveOne(source);
        // The client thread takes what was queued (a marker behind the
        // packets, so the queue is never waited on).
        void* marker = nullptr;
        if (!queue.Push(marker) || !queue.visit(&CheckPacket, nullptr, 0, 0)) abort();
        // Whatever the stream held, no allowance stays reserved once its
        // packets are gone: a leak would stop the link's reading for good.
        if (g_client->GetRecvHeldBytes() != 0) abort();
    }
    return 0;
}
