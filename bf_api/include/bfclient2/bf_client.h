// The long-connection client: keeps one link, or a master/slave double link,
// to a server; authenticates each link and enciphers body heads when
// encryption is on; sends heartbeats, reconnects lost links and hands received
// packets and link events to a handler.
//
// Use: construct, Init, SetSockEventHandler, EnableCrypto (when wanted),
// SetClientUUID, Start; then SendData from any thread; Stop; destroy.
#ifndef BFCLIENT2_BF_CLIENT_H
#define BFCLIENT2_BF_CLIENT_H

#include <atomic>
#include <cstdint>
#include <string>

#include "bfclient2/bf_client_config.h"
#include "bfclient2/bf_client_connection.h"
#include "bfclient2/bf_client_task.h"
#include "bfclient2/fw_packet_header.h"
#include "bfclient2/i_client_handler.h"
#include "libbasic/bl_task_manager.h"
#include "libbasic/bl_thread.h"

namespace fw {

enum BfClientStatus {
    BFCLIENT_STATUS_INIT = 0,
    BFCLIENT_STATUS_OK = 1,
    BFCLIENT_STATUS_ERROR = 2,
    BFCLIENT_STATUS_MASTER_LINK_ERROR = 3,
    BFCLIENT_STATUS_SLAVE_LINK_ERROR = 4,
};

// Largest body accepted from the peer unless SetMaxRecvBodyLen says otherwise.
// Control messages are small JSON texts; a longer announced body is taken as
// a broken or hostile peer, not as a reason to allocate.
const int BF_DEFAULT_MAX_RECV_BODY_LEN = 4 << 20;

class BfClient : public bl::BlThread {
public:
    BfClient();
    // Stops the client, then waits until no event task object refers to it.
    virtual ~BfClient();

    bool Init(const char* dir, const char* file);
    bool Init(const BfClientConfig& config);
    bool Start();
    // Returns within a few seconds from every state: every wait of the
    // client's threads ends on it, blocked socket calls are cut, and callers
    // blocked in SendData on a full queue are released (false).
    void Stop();
    virtual bool Run();

    void SetSockEventHandler(IClientHandler* handler) { _sock_event_handler.store(handler); }
    // Queues one packet; blocks while the send queue is full. False for bad
    // arguments, no memory, a failed cipher or a stopped client.
    bool SendData(uint64_t seq, const void* data, int len);
    // Sends `data` and waits at most ack_timeout seconds for the next packet
    // the client accepts, which becomes *out (malloc, the caller frees it).
    bool SendData(const void* data, int len, void** out, int* out_len, uint32_t ack_timeout);
    void SetClientUUID(const char* uuid);
    int64_t GetConnectTime() { return _connect_time.load(); }
    void EnableCrypto() { _client_conf.enable_crypto = 1; }

    int GetSockFD();
    void SetServerIP(const char* ip) { _client_conf.server_ip = ip != nullptr ? ip : ""; }
    void SetServerPort(int port) { _client_conf.server_port = port; }
    void SetSendLimit(uint64_t limit);
    void UpdateHeartbeatPayload(const void* data, int len);
    bool IsWaitClose() { return _wait_close.load(); }
    // Clearing it also wakes the client thread, so that a reconnection that
    // waited for the close handler goes ahead without delay.
    void SetWaitClose(bool wait_close);
    int GetStatus() { return _CheckNet(); }
    bool SetMasterIP(const std::string& ip);
    bool SetMasterPort(int port);
    bool SetSlaveIP(const std::string& ip);
    bool SetSlavePort(int port);
    const std::string& GetMasterIP() const { return _client_conf.master_ip; }
    int GetMasterPort() const { return _client_conf.master_port; }
    const std::string& GetSlaveIP() const { return _client_conf.slave_ip; }
    int GetSlavePort() const { return _client_conf.slave_port; }
    void EnableDoubleLink() { _client_conf.double_link_flag = 1; }
    void DisableDoubleLink() { _client_conf.double_link_flag = 0; }
    void IncReference();
    void DecReference();
    bool IsCryptoEnabled() const { return _client_conf.enable_crypto == 1; }
    // A body length from the peer above this is a link error (default
    // BF_DEFAULT_MAX_RECV_BODY_LEN). Values below 1 are refused.
    bool SetMaxRecvBodyLen(int max_len);
    int GetMaxRecvBodyLen() const { return _max_recv_body_len.load(); }

    // Bytes of received packets held now: queued for the client thread or
    // inside events whose handler call has not finished. Stays within the
    // RecvMemoryLimit setting, or one packet when a single one is larger.
    int64_t GetRecvHeldBytes();
    // Gives back receive allowance; `queued` for a packet taken off the
    // receive queue, else for a finished event.
    void _ReleaseRecvBytes(int64_t bytes, bool queued);

    bool _LoadConf(const char* dir, const char* file);
    bool _LoadConf(const BfClientConfig& config);
    bool _PostTask(int type, const void* data, int len);
    uint64_t _SetSyncEvent(void*& out_buffer, int* out_len);
    void _ClearSyncEvent(uint64_t index);

private:
    friend class BfClientSend;
    friend class BfClientRecv;
    friend class BfClientHeartbeat;

    bool _InitClient();
    bool _InitConnection(BfClientConnection* connection, bool is_master);
    // Installs the AES key schedule when encryption is on and none exists.
    bool _PrepareCrypto();
    void _CheckIPConfig();
    bool _StartWorkThread();
    void _StopWorkThread();
    // Stop flags and wakes for every link thread, every socket cut, every
    // queue closed: after it no thread of the client can stay blocked.
    void _HaltAll();
    int _CheckNet();
    // clear_queues: a new connection after a loss; every queue is emptied
    // before the link carries traffic.
    bool _Reconnect(BfClientConnection* connection, bool clear_queues);
    bool _InitNetwork(BfClientConnection* connection, const std::string& local_ip, int local_port);
    bool _Authenticate(BfClientConnection* connection);
    void _ClearQueue();
    // Hands everything received so far to the handler, in order: what a link
    // read before it went down is delivered before the close event.
    void _DeliverReceived();
    // Waits until every event already handed to the pool has been handled,
    // so that the close event comes after them. False on a stop.
    bool _WaitEventsHandled();
    // Cuts a link that drains after a failed send while its peer neither
    // sends nor closes.
    void _EndStalledDrains();
    // Waits, without reading the link, until `bytes` more fit into the
    // receive allowance. False when the reader should give up (stop, or the
    // link of `generation` went down).
    bool _ReserveRecvBytes(int64_t bytes, BfClientConnection* connection, uint64_t generation,
                           bl::BlThread* reader);
    void _ProcessNetEvent(void* packet);
    // Posts a data event that takes over the received packet block.
    bool _PostPacket(void* packet);
    static void _DispatchPacket(void*& packet, void* client);
    // Sleeps up to `ms`; a stop ends it, and so does any wake of the client
    // thread when `any_wake` is set.
    void _Pause(uint32_t ms, bool any_wake);
    bool _WaitForEventRoom();
    // Hands `task` to the pool; the task object holds the client from here.
    void _PostToPool(BfClientTask* task, BfSockEvent* event);
    std::string _GetClientUUID();
    BfClientConnection* _OtherLink(const BfClientConnection* connection) {
        return connection == &_connection1 ? &_connection2 : &_connection1;
    }
    // The slave link takes part only when it was prepared by Init.
    bool _IsDoubleLink() const { return _client_conf.double_link_flag == 1 && _connection2.is_init; }

    std::string _client_uuid;
    bl::BlMutex _client_uuid_lock;
    SockEventQueue _recv_queue;
    SockEventQueue _public_send_queue;
    bl::BlMutex _public_send_queue_lock;
    BfClientConnection _connection1;
    BfClientConnection _connection2;
    bool _is_post_closed_event;
    std::atomic<IClientHandler*> _sock_event_handler;
    bl::BlTaskManager& _task_manager;
    bool _is_init;
    BfClientConfig _client_conf;
    uint64_t _remote_sequence;
    std::atomic<int64_t> _connect_time;
    std::atomic<bool> _wait_close;
    BfClientSyncEvent* _sync_event;
    uint64_t _sync_event_index;
    bl::BlMutex _sync_event_lock;
    int _ref_count;
    bl::BlMutex _ref_count_lock;
    bl::BlCond _ref_count_cond;  // signalled whenever the count drops

    bl::BlEvent _wake_event;  // the client thread's pauses wait here
    std::atomic<int> _max_recv_body_len;
    // Task-pool references taken by the client thread and not yet given back;
    // given back once no event of this client is alive, at the latest by the
    // destructor, so a stop never waits for a blocked handler.
    int _pool_refs;
    bl::BlMutex _pool_lock;

    // Receive allowance (under _recv_room_lock): bytes of packets reserved by
    // the receive threads and not yet taken off the receive queue, and bytes
    // inside live data events.
    int64_t _recv_queued_bytes;
    int64_t _recv_event_bytes;
    bl::BlMutex _recv_room_lock;
    bl::BlCond _recv_room_cond;
    // Signalled when the synchronous-send record is removed.
    bl::BlCond _sync_event_cond;

    BfClient(const BfClient&);
    BfClient& operator=(const BfClient&);
};

}  // namespace fw

#endif  // BFCLIENT2_BF_CLIENT_H
