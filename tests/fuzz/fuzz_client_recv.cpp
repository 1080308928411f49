// The client framework's receive path, fed what a control server sends: the
// receive thread of a link (BfClientRecv, the code a connected client runs)
// reads the input from a socket pair as the server's stream, with encryption
// on, and queues the packets for the client thread. Each input gets a fresh,
// authenticated link; the input has been read through once the thread brings
// the link down at the end of the stream. Every queued packet must hold the
// body its header announces, and the receive allowance must all come back.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogs();
    fuzz::InstallTestKey();
    fw::BfClientConfig conf;
    conf.server_ip = "127.0.0.1";
    conf.server_port = 1;
    conf.conn_type = fw::BF_CONN_TYPE_LONG;
    conf.heartbeat_period = 1;
    conf.read_queue_size = 100;
    conf.write_queue_size = 100;
    conf.work_thread_num = 1;
    conf.enable_crypto = 1;
    // Configured, never started: the receive thread asks it only for the
    // encryption setting and the longest body.
    g_client = new fw::BfClient();
    if (!g_client->Init(conf)) abort();
    // Small enough that the fuzzer reaches the refusal of longer bodies.
    if (!g_client->SetMaxRecvBodyLen(kMaxBody)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StreamPair link;
    link.Feed(data, size);
    std::unique_ptr<fw::BfClientConnection> connection(new fw::BfClientConnection());
    fw::SockEventQueue queue;
    if (!queue.Init(10000, &fw::BfClientQueueFreeFunc)) abort();
    if (connection->net_handle.NetInit(link.own) != 0) abort();
    link.own = -1;  // the link's socket now
    connection->is_master = true;
    connection->is_authenticated.store(true);
    connection->connecting.store(false);
    fw::BfClientRecv& receiver = connection->recv_thread;
    if (!receiver.Init(connection.get(), &queue, g_client)) abort();
    if (!receiver.StartThread()) abort();
    // The stream ends after the input, which must bring the link down.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (connection->IsConnected()) {
        if (std::chrono::steady_clock::now() > deadline) abort();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    receiver.StopThread();
    receiver.Wake();
    receiver.JoinThread();
    // A marker behind the packets, so the queue is never waited on.
    void* marker = nullptr;
    if (!queue.Push(marker) || !queue.visit(&CheckPacket, nullptr, 0, 0)) abort();
    // Whatever the stream held, no allowance stays reserved once its packets
    // are gone: a leak would stop the link's reading for good.
    if (g_client->GetRecvHeldBytes() != 0) abort();
    return 0;
}
