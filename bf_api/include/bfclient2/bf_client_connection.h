// One link of the long-connection client: its socket, its own send queue, its
// send, receive and heartbeat threads and its authentication state.
#ifndef BFCLIENT2_BF_CLIENT_CONNECTION_H
#define BFCLIENT2_BF_CLIENT_CONNECTION_H

#include <atomic>
#include <cstdint>

#include "bfclient2/fw_packet_header.h"
#include "libbasic/bl_network.h"
#include "libbasic/bl_thread.h"

namespace fw {

class BfClient;
class BfClientConnection;

// Monotonic milliseconds, for every interval of the client.
int64_t BfMonotonicMs();

// Sends the link's own queue and, while it serves it, the client's shared
// send queue; stamps the link's magic and flags into each packet.
class BfClientSend : public bl::BlThread {
public:
    BfClientSend();
    virtual ~BfClientSend();
    bool Init(BfClientConnection* connection, BfClient* client);
    virtual bool Run();
    // Sends or disposes of one packet taken from a queue; `sender` is the
    // send thread object.
    static void _DoSend(void*& packet, void* sender);
    // The same for a packet from the client's shared queue.
    static void _DoSendShared(void*& packet, void* sender);
    // Ends the thread's current wait early (a stop, or the link came up).
    void Wake() { _wake.Signal(); }

private:
    void SendOne(void*& packet);
    void SendShared(void*& packet);

    BfClientConnection* _connection;
    BfClient* _client;
    bl::BlNetwork* _net_handle;
    SockEventQueue* _send_queue;
    bool _is_init;
    bl::BlEvent _wake;
};

// Reads packets from the link's socket, deciphers their head when needed and
// queues them for the client thread.
class BfClientRecv : public bl::BlThread {
public:
    BfClientRecv();
    virtual ~BfClientRecv();
    bool Init(BfClientConnection* connection, SockEventQueue* recv_queue, BfClient* client);
    virtual bool Run();
    bool _CheckNet();
    void Wake() { _wake.Signal(); }
    // Between a header read and the queuing (or loss) of its packet.
    bool IsHolding() const { return _holding.load(); }

    // Where the bytes of the link's stream come from: its socket in Run.
    class Source {
    public:
        virtual ~Source() {}
        // Fills buf with exactly len bytes; false when that cannot be done.
        virtual bool Read(char* buf, int len) = 0;
    };
    // Reads one header and the body it announces from source, checks it,
    // deciphers the body's head when it is flagged as enciphered and queues
    // the packet. A failure brings the link down. False when the link was
    // brought down or reading gave up (stop, or the link went down while
    // waiting for receive allowance); true when the stream can go on.
    bool ReceiveOne(Source& source);

private:
    bool ReceiveBody(Source& source, const FwPacketHeader& header, uint64_t seen);

    BfClientConnection* _connection;
    BfClient* _client;
    bl::BlNetwork* _net_handle;
    SockEventQueue* _recv_queue;
    bool _is_init;
    bl::BlEvent _wake;
    std::atomic<bool> _holding;
};

// Queues a heartbeat on its link once per period, with an optional one-shot
// payload.
class BfClientHeartbeat : public bl::BlThread {
public:
    struct HeartPayload {
        int payload_len;  // followed directly by payload_len bytes
    };

    BfClientHeartbeat();
    virtual ~BfClientHeartbeat();
    bool Init(BfClient* client, BfClientConnection* connection, int heartbeat_period);
    virtual bool Run();
    void SendHeartbeat();
    void UpdatePayload(const void* data, int len);
    // Takes the pending payload out; the caller frees it. Null when none.
    HeartPayload* GetPayload();
    void _ResetPayload();
    void Wake() { _wake.Signal(); }

private:
    BfClient* _client;
    BfClientConnection* _connection;
    bl::BlNetwork* _net_handle;
    SockEventQueue* _send_queue;
    int _heartbeat_period;
    HeartPayload* _payload;
    bl::BlMutex _payload_lock;
    bool _is_init;
    bl::BlEvent _wake;
};

// The record of one link. The client thread (re)connects it; the link's
// threads use it while it is up and bring it down when an operation fails.
//
// A link takes part in traffic only when it is connected and not inside a
// connection attempt: BlNetwork reports a socket as usable as soon as it is
// bound, so the attempt is fenced off with `connecting`. Each attempt starts a
// new generation; a thread brings the link down only for the generation it
// worked on, so a late failure of an old socket never cuts a new one.
class BfClientConnection {
public:
    BfClientConnection();
    ~BfClientConnection();

    // Connected, outside a connection attempt.
    bool IsConnected() const { return !connecting.load() && net_handle.CheckNet(); }
    // Connected and, with encryption, authenticated.
    bool IsUp(bool crypto) const { return IsConnected() && (!crypto || is_authenticated.load()); }
    uint64_t Generation() const { return generation.load(); }
    // Shuts the socket and stamps the failure time, unless the link has been
    // reconnected since `seen_generation` was read.
    void LinkDown(uint64_t seen_generation);
    // A send failed: only the sending side is shut, and the failure time
    // stamped. What the peer sent before it went away is still in the socket
    // (a reset leaves it readable), so the receive thread goes on reading it
    // up to the end of the stream and brings the link down then. Ignored
    // unless `seen_generation` is still current.
    void SendDown(uint64_t seen_generation);
    // Connected and still able to send.
    bool IsSending() const { return IsConnected() && !send_closed.load(); }
    // The receive side made progress (a packet, or a wait for room that is
    // this side's own doing): a draining link is not idle.
    void NoteReceiveProgress() { receive_progress.store(BfMonotonicMs()); }
    // Draining after a failed send, with nothing from the peer for longer
    // than `idle_ms`: a peer that neither sends nor closes must not hold the
    // link half open.
    bool DrainStalled(int64_t now, int64_t idle_ms) const {
        return send_closed.load() && IsConnected() && now - receive_progress.load() > idle_ms;
    }
    // Ends every blocked operation on the link at once (used by Stop). During
    // the authentication exchange the socket is only shut, not closed: the
    // exchange works on the raw descriptor, whose number must not be reused
    // before it has let go.
    void Halt();
    // Wakes the link's threads out of their waits.
    void WakeThreads();

    bool is_master;
    // Monotonic milliseconds of the last failure; 0 before any.
    std::atomic<int64_t> error_time;
    bl::BlNetwork net_handle;
    SockEventQueue send_queue;
    BfClientSend send_thread;
    BfClientRecv recv_thread;
    BfClientHeartbeat heart_thread;
    std::atomic<uint32_t> packet_magic;
    std::atomic<bool> is_authenticated;
    int auth_retry_times;
    bool is_init;

    std::atomic<bool> connecting;
    std::atomic<uint64_t> generation;
    std::atomic<bool> send_closed;           // the sending side is shut (a send failed)
    std::atomic<int64_t> receive_progress;  // monotonic ms of the receive side's last progress
    bl::BlMutex state_lock;  // orders attempts, failures and Halt
    int auth_fd;             // under state_lock: descriptor in the exchange, or -1

private:
    BfClientConnection(const BfClientConnection&);
    BfClientConnection& operator=(const BfClientConnection&);
};

}  // namespace fw

#endif  // BFCLIENT2_BF_CLIENT_CONNECTION_H
