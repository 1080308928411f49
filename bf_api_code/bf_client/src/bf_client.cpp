/*
 * Keeps a client connected to one server over one link, or two when double_link_flag is 1, and
 * passes what arrives to a user handler. Init builds the queues and links, Start launches the
 * client thread, and Run on that thread connects, authenticates, revives lost links and takes
 * packets off the receive queue. A packet taken off answers a waiting synchronous SendData or
 * becomes a task for the shared worker pool. SendData puts outgoing packets on a public queue from
 * the caller's thread. The count of live events and the two counters of held receive bytes, under
 * their own locks, hold back posting, reading and tear-down.
 */
#include "bfclient2/bf_client.h"

#include <time.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>

#include "bl_aes_encrypt.h"
#include "libbasic/bl_aes_key.h"
#include "libbasic/bl_auth.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_timeouts.h"

namespace fw {

namespace {

// IPv6 wildcard that _CheckIPConfig puts in as the local address when the server address is IPv6.
const char* const kAnyV6 = "::";

// Capacity of the task pool's shared queue for a worker count, as the pool
// computes it.
int PoolQueueCapacity(int work_thread_num) {
    // The worker count is clamped first and the doubled value second, so 4 workers, if within
    // bounds, give 8 before the queue bounds apply. _WaitForEventRoom relies on this result: a
    // number above the pool's real capacity would let a post block.
    int n = work_thread_num;
    if (n < bl::MIN_WORK_THREAD_NUM) n = bl::MIN_WORK_THREAD_NUM;
    if (n > bl::MAX_WORK_THREAD_NUM) n = bl::MAX_WORK_THREAD_NUM;
    int q = 2 * n;
    if (q < bl::MIN_TASK_QUEUE_SIZE) q = bl::MIN_TASK_QUEUE_SIZE;
    if (q > bl::MAX_TASK_QUEUE_SIZE) q = bl::MAX_TASK_QUEUE_SIZE;
    return q;
}

}  // namespace

// _is_post_closed_event starts true because the first pass of Run finds no link up; with false it
// would post a close event for a connection that had not existed.
BfClient::BfClient()
    : _is_post_closed_event(true),
      _sock_event_handler(nullptr),
      _task_manager(bl::BlSingleton<bl::BlTaskManager>::Instance()),
      _is_init(false),
      _remote_sequence(0),
      _connect_time(0),
      _wait_close(false),
      _sync_event(nullptr),
      _sync_event_index(0),
      _ref_count(0),
      _max_recv_body_len(BF_DEFAULT_MAX_RECV_BODY_LEN),
      _pool_refs(0),
      _recv_queued_bytes(0),
      _recv_event_bytes(0) {}

// Tears down in dependency order: the threads stop, then live events end, then the pool references
// go back, then the synchronous sender's record must be gone. Handlers use the client and the
// workers run those handlers, so neither may be let go earlier.
BfClient::~BfClient() {
    Stop();
    // Handler calls still running hold the client; one line per second.
    _ref_count_lock.Lock();
    while (_ref_count > 0) {
        const int count = _ref_count;
        _ref_count_lock.Unlock();
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "------------->reference:%d", count);
        _ref_count_lock.Lock();
        const timespec deadline = bl::BlDeadline::After(CLOCK_MONOTONIC, 1, 0);
        // One deadline serves the whole inner loop, so a DecReference that still leaves events
        // alive resumes the same second instead of logging again.
        while (_ref_count > 0 && _ref_count_cond.WaitUntil(_ref_count_lock, deadline)) {
        }
    }
    _ref_count_lock.Unlock();
    {
        bl::BlAutoLocker lock(&_pool_lock);
        // Gives back the references _StopWorkThread kept because a handler was still running. The
        // loop body runs zero times if that method already returned them.
        for (; _pool_refs > 0; --_pool_refs) _task_manager.UnInit(&_client_conf.work_thread_num);
    }
    {
        // A synchronous sender still uses its record: Stop released its wait,
        // and the record goes only when that sender has let go of it.
        bl::BlAutoLocker lock(&_sync_event_lock);
        // Waiting on the condition releases the lock, which lets the sender get into
        // _ClearSyncEvent and delete the record.
        while (_sync_event != nullptr) {
            _sync_event->Cancel();
            _sync_event_cond.TimedWait(_sync_event_lock, 0, 100);
        }
    }
}

// ------------------------------------------------------------- set-up

bool BfClient::_LoadConf(const char* dir, const char* file) { return BfLoadClientConf(dir, file, &_client_conf); }

// Both forms fill _client_conf, so the set-up after them does not depend on where the settings
// came from.
bool BfClient::_LoadConf(const BfClientConfig& config) { return BfCheckClientConf(config, &_client_conf); }

// BfCheckClientLimits follows either loader because the upper port bound and the zero receive
// limit are tested there and in neither loader.
bool BfClient::Init(const char* dir, const char* file) {
    if (!_LoadConf(dir, file) || !BfCheckClientLimits(_client_conf)) return false;
    return _InitClient();
}

bool BfClient::Init(const BfClientConfig& config) {
    if (!_LoadConf(config) || !BfCheckClientLimits(_client_conf)) return false;
    return _InitClient();
}

// Any failing step returns before _is_init is set, and Run refuses to work without that flag. The
// second connection is set up only for a double link; otherwise its is_init flag is not set here,
// which is what the loops over both links test.
bool BfClient::_InitClient() {
    if (!_recv_queue.Init(static_cast<size_t>(_client_conf.read_queue_size), &BfClientQueueFreeFunc)) return false;
    if (!_public_send_queue.Init(static_cast<size_t>(_client_conf.write_queue_size), &BfClientQueueFreeFunc)) {
        return false;
    }
    if (!_InitConnection(&_connection1, true)) return false;
    if (_client_conf.double_link_flag == 1) {
        // Both addresses are local ones: _Reconnect uses them as the near end of two connections
        // to the same server, so equal values would not give two separate paths.
        if (_client_conf.master_ip == _client_conf.slave_ip) {
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Slave IP must be different from Master IP.");
            return false;
        }
        if (!_InitConnection(&_connection2, false)) return false;
    }
    if (_client_conf.enable_crypto == 1 && !_PrepareCrypto()) return false;
    _is_init = true;
    return true;
}

// is_init is set last, after the queue and threads are ready, because _HaltAll, _StartWorkThread
// and _StopWorkThread take it as leave to touch them. The heartbeat thread is initialised for long
// connections only, the same condition under which it is started.
bool BfClient::_InitConnection(BfClientConnection* connection, bool is_master) {
    if (!connection->send_queue.Init(static_cast<size_t>(_client_conf.write_queue_size), &BfClientQueueFreeFunc)) {
        return false;
    }
    if (!connection->send_thread.Init(connection, this)) return false;
    if (!connection->recv_thread.Init(connection, &_recv_queue, this)) return false;
    if (_client_conf.conn_type == BF_CONN_TYPE_LONG &&
        !connection->heart_thread.Init(this, connection, _client_conf.heartbeat_period)) {
        return false;
    }
    connection->net_handle.SetSendLimit(_client_conf.send_limit);
    connection->is_master = is_master;
    connection->is_init = true;
    return true;
}

// Returns at once if the key schedule already exists, so Init and Start can both call it. The key
// file has to be loaded before BlAesDefaultInit, which builds the schedule from it.
bool BfClient::_PrepareCrypto() {
    if (BlAesIsInitialised()) return true;
    std::string error;
    if (!bl::BlAesLoadKeyFile(_client_conf.aes_key_file, &error)) {
        std::cerr << "[BfClient] encryption is on but no AES key could be loaded from " << _client_conf.aes_key_file
                  << ": " << error << std::endl;
        return false;
    }
    BlAesDefaultInit();
    // Success is read back from the AES state, since the set-up call itself is not tested here.
    if (!BlAesIsInitialised()) {
        std::cerr << "[BfClient] encryption is on but the AES key schedule could not be set up" << std::endl;
        return false;
    }
    return true;
}

void BfClient::_CheckIPConfig() {
    if (_client_conf.server_ip.find(':') != std::string::npos &&
        _client_conf.master_ip.find(':') == std::string::npos) {
        _client_conf.master_ip = kAnyV6;
        _client_conf.slave_ip = kAnyV6;
    }
}

// The key and the local addresses are settled before the client thread exists: a key that cannot
// be loaded is reported to the caller as false, and _Reconnect on the new thread finds the final
// addresses.
bool BfClient::Start() {
    if (IsCryptoEnabled()) {
        // Encryption may have been switched on after Init.
        if (!_PrepareCrypto()) return false;
    } else {
        const char* warning = "encryption is off: the server is not authenticated and packets travel in clear";
        std::cerr << "[BfClient] warning: " << warning << std::endl;
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "warning: %s", warning);
    }
    _CheckIPConfig();
    return StartThread();
}

// The stop flag is set first so that a wait which is woken finds CheckStop true and does not go
// back to sleep. The join comes last: done earlier, it could wait on a client thread that is
// itself pausing or blocked on a queue.
void BfClient::Stop() {
    StopThread();
    _wake_event.Signal();
    _HaltAll();
    {
        // No answer can come any more: a synchronous sender returns now.
        bl::BlAutoLocker lock(&_sync_event_lock);
        if (_sync_event != nullptr) _sync_event->Cancel();
    }
    JoinThread();
}

// Runs from Stop and also from the client thread, in _StartWorkThread and _StopWorkThread, so its
// steps must bear being repeated. The stop flags of a link are set before WakeThreads, or a woken
// thread could see no reason to leave.
void BfClient::_HaltAll() {
    BfClientConnection* links[2] = {&_connection1, &_connection2};
    for (BfClientConnection* link : links) {
        if (!link->is_init) continue;
        link->send_thread.StopThread();
        link->recv_thread.StopThread();
        link->heart_thread.StopThread();
        link->WakeThreads();
        link->Halt();
    }
    // Closed before anybody is joined: whoever waits to push onto a full
    // queue (a receive thread, a heartbeat, a fail-over, a SendData caller)
    // is released.
    _recv_queue.Destroy();
    _public_send_queue.Destroy();
    _connection1.send_queue.Destroy();
    _connection2.send_queue.Destroy();
}

// ------------------------------------------------------------- setters

void BfClient::SetClientUUID(const char* uuid) {
    // Senders read the UUID on their own threads, hence the lock. Null is turned into an empty
    // string because a std::string must not be assigned from a null pointer.
    bl::BlAutoLocker lock(&_client_uuid_lock);
    _client_uuid = uuid != nullptr ? uuid : "";
}

// Returns a copy made under the lock; a reference would let the caller read the string while
// SetClientUUID replaces it.
std::string BfClient::_GetClientUUID() {
    bl::BlAutoLocker lock(&_client_uuid_lock);
    return _client_uuid;
}

// Prefers the master link's descriptor, falls back to the slave's, and gives -1 when neither has
// one.
int BfClient::GetSockFD() {
    const int fd = _connection1.net_handle.NetGetFd();
    return fd != -1 ? fd : _connection2.net_handle.NetGetFd();
}

void BfClient::SetSendLimit(uint64_t limit) {
    _connection1.net_handle.SetSendLimit(limit);
    if (_IsDoubleLink()) _connection2.net_handle.SetSendLimit(limit);
}

// Only one link gets the payload: the master if it is up, otherwise the slave of a double link.
// With a single link that is down the call has no effect.
void BfClient::UpdateHeartbeatPayload(const void* data, int len) {
    if (_connection1.IsConnected()) {
        _connection1.heart_thread.UpdatePayload(data, len);
    } else if (_IsDoubleLink()) {
        _connection2.heart_thread.UpdatePayload(data, len);
    }
}

// _PostToPool sets this flag with a close or error event, and Run does not reconnect after a lost
// connection while it stands. Clearing it signals the event Run pauses on, so reconnecting need
// not wait out the full pause.
void BfClient::SetWaitClose(bool wait_close) {
    _wait_close.store(wait_close);
    if (!wait_close) _wake_event.Signal();
}

// _Reconnect reads the stored address, so a new one applies from the link's next attempt and an
// established connection keeps the old one. The same holds for the ports and the slave address
// below.
bool BfClient::SetMasterIP(const std::string& ip) {
    _client_conf.master_ip = ip;
    return true;
}

bool BfClient::SetMasterPort(int port) {
    if (port < 0) return false;
    _client_conf.master_port = port;
    return true;
}

bool BfClient::SetSlaveIP(const std::string& ip) {
    _client_conf.slave_ip = ip;
    return true;
}

bool BfClient::SetSlavePort(int port) {
    if (port >= 0) _client_conf.slave_port = port;
    return true;
}

bool BfClient::SetMaxRecvBodyLen(int max_len) {
    if (max_len < 1) return false;
    _max_recv_body_len.store(max_len);
    return true;
}

// Counts events handed to the pool and not yet finished. _PostToPool adds one per event.
void BfClient::IncReference() {
    bl::BlAutoLocker lock(&_ref_count_lock);
    ++_ref_count;
}

// Waiters look for different things, a count of zero or a count below the pool's capacity, so all
// of them are woken and test for themselves.
void BfClient::DecReference() {
    bl::BlAutoLocker lock(&_ref_count_lock);
    --_ref_count;
    _ref_count_cond.Broadcast();
}

// ------------------------------------------------------------- the client thread

bool BfClient::Run() {
    // Must run after a successful Init: the queues and threads used below are prepared there.
    if (!_is_init) {
        std::cerr << "[BfClient] must be init first" << std::endl;
        return false;
    }
    _StartWorkThread();
    std::cout << "[BfClient] start" << std::endl;
    // A pass with no link up works in stages: finish the old connection, wait for its close event
    // to be handled, then connect anew. Each stage ends in continue, so the stop flag and the link
    // state are tested again before the next.
    while (!CheckStop()) {
        _EndStalledDrains();
        if (_CheckNet() == BFCLIENT_STATUS_ERROR) {
            // False means a connection was announced by OnConnect and its close event is still
            // owed. The flag is set once that event is posted, which keeps later passes from
            // posting it again.
            if (!_is_post_closed_event) {
                // Packets received before the loss go to the handler first, so that the close
                // event comes after them.
                _DeliverReceived();
                // Workers may run events side by side: the close waits until
                // the handler is done with every packet of the connection.
                if (!_WaitEventsHandled()) continue;
                _PostTask(SOCK_EVENT_CLOSE, nullptr, 0);
                _is_post_closed_event = true;
                _Pause(bl::BlTimeouts::ClientPauseMs(), false);
                continue;
            }
            // _PostToPool raised this flag with the close event. Reconnecting now could announce
            // the new connection while the handler still deals with the end of the old one.
            if (_wait_close.load()) {
                TraceLog(__FILE__, __LINE__, __FUNCTION__, "Bfclient wait last close event to be handled.");
                _Pause(bl::BlTimeouts::ClientPauseMs(), true);
                continue;
            }
            // The master is tried first and the slave only if that fails. Either attempt clears
            // the send queues, as the whole connection was lost.
            bool connected = _Reconnect(&_connection1, true);
            if (!connected && _IsDoubleLink()) connected = _Reconnect(&_connection2, true);
            if (!connected) {
                _Pause(bl::BlTimeouts::ClientPauseMs(), false);
                continue;
            }
            // Stamped before any packet of this connection is dispatched, because the events built
            // later carry this time.
            _connect_time.store(static_cast<int64_t>(time(nullptr)));
            IClientHandler* handler = _sock_event_handler.load();
            // Called directly on the client thread, not through the pool. Dispatch happens on this
            // same thread, so packets of the new connection wait until OnConnect returns.
            if (handler != nullptr && !CheckStop()) handler->OnConnect();
            _is_post_closed_event = false;
        }
        // One link is still up, so the queues are kept and no connect event is raised. The state
        // is read afresh for both tests because the steps above may have changed it. A refused
        // attempt costs little: _Reconnect returns at once inside its retry interval.
        if (_CheckNet() == BFCLIENT_STATUS_MASTER_LINK_ERROR) _Reconnect(&_connection1, false);
        if (_CheckNet() == BFCLIENT_STATUS_SLAVE_LINK_ERROR) _Reconnect(&_connection2, false);
        // The wait is bounded so that an idle queue does not keep the loop from checking the
        // links.
        _recv_queue.visit(&BfClient::_DispatchPacket, this, 1, 0);
    }
    _StopWorkThread();
    std::cout << "[BfClient] exit" << std::endl;
    return true;
}

bool BfClient::_StartWorkThread() {
    {
        // The pool is a singleton shared by the process. Successful Init calls are counted so that
        // the same number of UnInit calls is made later.
        bl::BlAutoLocker lock(&_pool_lock);
        if (_task_manager.Init(&_client_conf.work_thread_num)) ++_pool_refs;
    }
    // Reopened here so that a client stopped earlier can start again; Stop
    // closes them.
    _recv_queue.Init(static_cast<size_t>(_client_conf.read_queue_size), &BfClientQueueFreeFunc);
    {
        // Packets left queued by an earlier run went with its queue.
        bl::BlAutoLocker lock(&_recv_room_lock);
        // _recv_event_bytes is left alone: events of the earlier run may still be in handlers, and
        // their bytes are given back when they end.
        _recv_queued_bytes = 0;
    }
    _public_send_queue.Init(static_cast<size_t>(_client_conf.write_queue_size), &BfClientQueueFreeFunc);
    BfClientConnection* links[2] = {&_connection1, &_connection2};
    for (BfClientConnection* link : links) {
        if (!link->is_init) continue;
        link->send_queue.Init(static_cast<size_t>(_client_conf.write_queue_size), &BfClientQueueFreeFunc);
    }
    // Threads start only after all queues are open again, since they push to and pop from them as
    // soon as they run.
    for (BfClientConnection* link : links) {
        if (!link->is_init || (link == &_connection2 && !_IsDoubleLink())) continue;
        link->send_thread.StartThread();
        link->recv_thread.StartThread();
        if (_client_conf.conn_type == BF_CONN_TYPE_LONG) link->heart_thread.StartThread();
    }
    // A Stop that came before the threads above existed must still hold.
    if (CheckStop()) _HaltAll();
    return true;
}

// Both links are halted before the first join, so no thread is joined while another still keeps it
// waiting on a full queue. If events are alive, _pool_refs stays above zero and the destructor
// finishes the job.
void BfClient::_StopWorkThread() {
    _HaltAll();
    BfClientConnection* links[2] = {&_connection1, &_connection2};
    for (BfClientConnection* link : links) {
        if (!link->is_init) continue;
        link->send_thread.JoinThread();
        link->recv_thread.JoinThread();
        link->heart_thread.JoinThread();
    }
    // The pool's tear-down joins its workers, so it waits until no event of
    // this client is alive; a handler that still blocks leaves it to the
    // destructor instead of holding the stop.
    bl::BlAutoLocker pool_lock(&_pool_lock);
    _ref_count_lock.Lock();
    const bool idle = _ref_count == 0;
    _ref_count_lock.Unlock();
    if (!idle) return;
    for (; _pool_refs > 0; --_pool_refs) _task_manager.UnInit(&_client_conf.work_thread_num);
}

// Sleeps for ms unless the client stops. With any_wake false a signal only recomputes what is
// left: in a pause of 500 ms, a signal after 200 leads to another wait of 300. With any_wake true
// the first signal ends the pause.
void BfClient::_Pause(uint32_t ms, bool any_wake) {
    const int64_t deadline = BfMonotonicMs() + ms;
    for (int64_t left = ms; left > 0 && !CheckStop(); left = deadline - BfMonotonicMs()) {
        if (_wake_event.TimedWait(static_cast<uint32_t>(left)) && any_wake) return;
    }
}

// The partial states exist only for a double link; a single link is either OK or ERROR.
// Double-link callers get ERROR only when both are down.
int BfClient::_CheckNet() {
    const bool up1 = _connection1.IsConnected();
    if (!_IsDoubleLink()) return up1 ? BFCLIENT_STATUS_OK : BFCLIENT_STATUS_ERROR;
    const bool up2 = _connection2.IsConnected();
    if (up1 && up2) return BFCLIENT_STATUS_OK;
    if (up1) return BFCLIENT_STATUS_SLAVE_LINK_ERROR;
    if (up2) return BFCLIENT_STATUS_MASTER_LINK_ERROR;
    return BFCLIENT_STATUS_ERROR;
}

// Brings one link up in fixed stages: retry gate, socket, authentication, clearing, and last the
// release to the link's threads. The packet magic goes back to the default because the value
// agreed on an earlier connection does not carry over to a new one.
bool BfClient::_Reconnect(BfClientConnection* connection, bool clear_queues) {
    connection->packet_magic.store(FW_PACKET_MAGIC_NUM);
    connection->is_authenticated.store(false);
    const int64_t now = BfMonotonicMs();
    // Zero means no failure is on record. With a retry interval of 3000 ms and a failure at 10000,
    // a call at 12999 returns false and one at 13000 goes ahead.
    const int64_t last_error = connection->error_time.load();
    const uint32_t retry_ms =
        connection->is_master ? bl::BlTimeouts::MasterRetryMs() : bl::BlTimeouts::SlaveRetryMs();
    // Monotonic time: a wall clock stepped back cannot hold a lost link down.
    if (last_error != 0 && now - last_error < static_cast<int64_t>(retry_ms)) return false;

    const std::string& local_ip = connection->is_master ? _client_conf.master_ip : _client_conf.slave_ip;
    const int local_port = connection->is_master ? _client_conf.master_port : _client_conf.slave_port;
    const char* who = connection->is_master ? "Master" : "Slave";
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s reconnect to server.", who);
    const bool ok = _InitNetwork(connection, local_ip, local_port);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s{%s:%d} reconnect to server{%s:%d}, result[%d].", who,
             local_ip.c_str(), local_port, _client_conf.server_ip.c_str(), _client_conf.server_port, ok ? 1 : 0);
    if (!ok) {
        // Takes the time anew instead of reusing now, so the retry interval counts from the end of
        // a slow connect and not from its start.
        connection->error_time.store(BfMonotonicMs());
        return false;
    }
    // A failed authentication sets no error_time here; _Authenticate has already paused with its
    // own growing delay.
    if (IsCryptoEnabled() && !_Authenticate(connection)) return false;
    // After a loss of connection nothing queued meanwhile may reach the
    // server: it is cleared while the link's threads still keep off it, so
    // that a send thread cannot slip a stale packet in first.
    if (clear_queues) _ClearQueue();
    {
        bl::BlAutoLocker lock(&connection->state_lock);
        // Authentication and clearing take time, so the stop flag is tested again under
        // state_lock. Without this a connected link could be opened to its threads after a stop.
        if (CheckStop()) {
            connection->net_handle.NetShutdown();
            connection->connecting.store(false);
            return false;
        }
        // From here the link's threads may use it.
        connection->connecting.store(false);
    }
    // Asks for a heartbeat right away instead of leaving the first one to the heartbeat thread's
    // period.
    if (_client_conf.conn_type == BF_CONN_TYPE_LONG) connection->heart_thread.SendHeartbeat();
    connection->WakeThreads();
    return true;
}

bool BfClient::_InitNetwork(BfClientConnection* connection, const std::string& local_ip, int local_port) {
    bl::BlNetwork& net = connection->net_handle;
    {
        // Marks the link as connecting before the old socket goes, which keeps its threads off
        // until _Reconnect is done. The lock is not held over the connect below, since that can
        // block and others need state_lock meanwhile.
        bl::BlAutoLocker lock(&connection->state_lock);
        if (CheckStop()) return false;
        connection->connecting.store(true);
        // A new number per attempt lets code that noted the old one, such as a reader waiting in
        // _ReserveRecvBytes, see that its connection is gone.
        connection->generation.fetch_add(1);
        connection->send_closed.store(false);
        net.NetShutdown();
    }
    // The chain ends at the first step that fails, so a connect is not tried on a socket that
    // could not be set up.
    bool ok = net.NetSetCommWay(1) == 0 && net.NetInit(local_ip, local_port) == 0 &&
              net.NetConnect(_client_conf.server_ip.c_str(), _client_conf.server_port) == 0;
    bl::BlAutoLocker lock(&connection->state_lock);
    // Stop may have cut the socket while it was being set up; BlNetwork would
    // then have made a fresh one. Nothing connected may outlive a stop.
    if (!ok || CheckStop()) {
        net.NetShutdown();
        connection->connecting.store(false);
        return false;
    }
    return true;
}

// Exchanges the authentication with state_lock released, because it waits on the server. auth_fd
// names the socket for just that time and is reset to -1 under the lock before the result is used.
// Failure shuts the link down and clears connecting, so _Reconnect can simply return false.
bool BfClient::_Authenticate(BfClientConnection* connection) {
    bl::BlNetwork& net = connection->net_handle;
    int fd = -1;
    {
        bl::BlAutoLocker lock(&connection->state_lock);
        fd = net.NetGetFd();
        if (CheckStop() || fd < 0) {
            net.NetShutdown();
            connection->connecting.store(false);
            return false;
        }
        connection->auth_fd = fd;
    }
    // Works on a local copy; packet_magic takes the value only once authentication has succeeded.
    uint32_t magic = connection->packet_magic.load();
    const bool ok = bl::BlAuth::RequestAuth(fd, magic, bl::BlAuth::AUTH_CRYPTO_AES);
    {
        bl::BlAutoLocker lock(&connection->state_lock);
        connection->auth_fd = -1;
        if (!ok || CheckStop()) {
            net.NetShutdown();
            connection->connecting.store(false);
        }
    }
    // An exchange cut short by a stop is not counted as a failure and causes no delay.
    if (CheckStop()) return false;
    if (!ok) {
        // The delay grows by one step per failure in a row up to the cap: with a step of 100 and a
        // cap of 1000, the third failure waits 300 and the twelfth 1000 instead of 1200. The
        // counter halts at INT_MAX because a signed overflow is undefined. The pause is on the
        // client thread, so packet dispatch waits too.
        if (connection->auth_retry_times < INT_MAX) ++connection->auth_retry_times;
        const uint64_t step = bl::BlTimeouts::AuthBackoffStepMs();
        const uint64_t cap = bl::BlTimeouts::AuthBackoffCapMs();
        uint64_t backoff = step * static_cast<uint64_t>(connection->auth_retry_times);
        if (backoff > cap) backoff = cap;
        _Pause(static_cast<uint32_t>(backoff), false);
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Authenticate failed times:%d", connection->auth_retry_times);
        return false;
    }
    connection->packet_magic.store(magic);
    connection->is_authenticated.store(true);
    connection->auth_retry_times = 0;
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Authenticate ok, packet_magic[%u]", magic);
    return true;
}

void BfClient::_ClearQueue() {
    const uint32_t wait_ms = bl::BlTimeouts::QueueClearWaitMs();
    // Only what is still to be sent: what was received has been delivered
    // before the close event.
    SockEventQueue* queues[3] = {&_public_send_queue, &_connection1.send_queue, &_connection2.send_queue};
    // A slave link that is not in use has nothing to clear.
    const int count = _IsDoubleLink() ? 3 : 2;
    for (int i = 0; i < count && !CheckStop(); ++i) queues[i]->visit(&DoClear, nullptr, 0, wait_ms);
}

// ------------------------------------------------------------- sending

bool BfClient::SendData(uint64_t seq, const void* data, int len) {
    // True means the packet was queued, not that it was sent; a reconnect after a full loss of
    // connection may still clear it. A length of 0 is accepted as long as data is not null.
    if (data == nullptr || len < 0 || len > FW_MAX_BODY_LEN) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "[BfClient::SendData] bad param");
        return false;
    }
    void* packet = FwNewPacket(_GetClientUUID(), seq, static_cast<const char*>(data), len);
    if (packet == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "[BfClient::SendData] malloc failed");
        return false;
    }
    // Encrypted on the caller's thread before the push, since the packet may be taken by a send
    // thread as soon as it is queued.
    if (IsCryptoEnabled() && !FwEncryptBodyHead(packet)) {
        free(packet);
        return false;
    }
    // The queue owns the packet after a successful push. A failed push, as on a queue closed by a
    // stop, leaves it here to be freed.
    if (!_public_send_queue.Push(packet)) {
        free(packet);
        return false;
    }
    return true;
}

// There is a single slot, so a second synchronous sender is turned away with 0 instead of waiting.
// The record is given the caller's output variables, which is why SendData clears it on all paths
// that follow a successful call.
uint64_t BfClient::_SetSyncEvent(void*& out_buffer, int* out_len) {
    bl::BlAutoLocker lock(&_sync_event_lock);
    if (_sync_event != nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Another sender is waitting ack");
        return 0;
    }
    ++_sync_event_index;
    if (_sync_event_index == 0) ++_sync_event_index;  // 0 means failure
    _sync_event = new (std::nothrow) BfClientSyncEvent(_sync_event_index, out_buffer, out_len);
    if (_sync_event == nullptr) {
        --_sync_event_index;
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Allocate sync event failed");
        return 0;
    }
    return _sync_event_index;
}

// The index check makes sure a caller removes only its own record. The broadcast wakes the
// destructor, which may be waiting for the slot to become empty.
void BfClient::_ClearSyncEvent(uint64_t index) {
    bl::BlAutoLocker lock(&_sync_event_lock);
    if (_sync_event != nullptr && _sync_event->GetIndex() == index) {
        delete _sync_event;
        _sync_event = nullptr;
        _sync_event_cond.Broadcast();
    }
}

// Sends and waits for an answer. The answer is not matched by sequence number: _ProcessNetEvent
// offers arriving packets to the record until it takes one. That happens on the client thread, so
// a call made from OnConnect blocks the very thread that would deliver the answer.
bool BfClient::SendData(const void* data, int len, void** out, int* out_len, uint32_t ack_timeout) {
    if (out == nullptr || out_len == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "[BfClient::SendData] bad param");
        return false;
    }
    // The record is set before the packet is queued; otherwise a quick answer could arrive with no
    // one registered and go to the handler as an ordinary event.
    const uint64_t index = _SetSyncEvent(*out, out_len);
    if (index == 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "[BfClient::SendData] set sync event failed");
        return false;
    }
    // Only this caller removes its record, so the pointer stays valid here.
    BfClientSyncEvent* event = nullptr;
    {
        bl::BlAutoLocker lock(&_sync_event_lock);
        event = _sync_event;
    }
    if (!SendData(0, data, len)) {
        _ClearSyncEvent(index);
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "[BfClient::SendData] send data failed");
        return false;
    }
    if (!event->Wait(ack_timeout)) {
        _ClearSyncEvent(index);
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "[BfClient::SendData] wait ack timeout");
        return false;
    }
    _ClearSyncEvent(index);
    return true;
}

// ------------------------------------------------------------- receiving

void BfClient::_DispatchPacket(void*& packet, void* client) {
    // Adapter with the signature visit expects. _ProcessNetEvent takes over the packet, and the
    // null tells the queue that nothing is left there to free.
    static_cast<BfClient*>(client)->_ProcessNetEvent(packet);
    packet = nullptr;
}

void BfClient::_DeliverReceived() {
    // Empties the receive queue until no reader holds a packet on its way in. If the queue were
    // tested first, a reader could push and let go between the two tests: the queue looked empty,
    // holding now reads false, and that packet would miss its place before the close event.
    const BfClientConnection* links[2] = {&_connection1, &_connection2};
    while (!CheckStop()) {
        // Read before the queue: a reader that lets go has pushed first.
        bool holding = false;
        for (const BfClientConnection* link : links) holding = holding || link->recv_thread.IsHolding();
        if (!_recv_queue.IsEmpty()) {
            _recv_queue.visit(&BfClient::_DispatchPacket, this, 0, 1);
        } else if (!holding) {
            return;
        } else {
            // The queue is empty but a reader still has a packet in hand, so this waits briefly
            // for it instead of spinning.
            _recv_queue.visit(&BfClient::_DispatchPacket, this, 0, 10);
        }
    }
}

bool BfClient::_WaitEventsHandled() {
    bl::BlAutoLocker lock(&_ref_count_lock);
    int64_t next_trace = BfMonotonicMs() + 1000;
    while (_ref_count > 0) {
        if (CheckStop()) return false;
        if (BfMonotonicMs() >= next_trace) {
            const int count = _ref_count;
            // The count is copied and the lock dropped for the log call, so handlers that finish
            // are not held up. It may have changed meanwhile, so the loop tests it again before
            // waiting.
            _ref_count_lock.Unlock();
            TraceLog(__FILE__, __LINE__, __FUNCTION__, "Bfclient wait %d events to be handled before the close event.",
                     count);
            _ref_count_lock.Lock();
            next_trace = BfMonotonicMs() + 1000;
            continue;
        }
        _ref_count_cond.TimedWait(_ref_count_lock, 0, 100);
    }
    return true;
}

// After a failed send a link may go on receiving what the server still has for it. This closes the
// link once nothing has come in for the idle limit, which lets Run see it as down and reconnect.
void BfClient::_EndStalledDrains() {
    BfClientConnection* links[2] = {&_connection1, &_connection2};
    const int64_t idle_ms = bl::BlTimeouts::LinkDrainIdleMs();
    for (BfClientConnection* link : links) {
        if (!link->is_init || (link == &_connection2 && !_IsDoubleLink())) continue;
        // Read before the stall test, so that LinkDown names the connection that was judged.
        const uint64_t generation = link->Generation();
        if (!link->DrainStalled(BfMonotonicMs(), idle_ms)) continue;
        TraceLog(__FILE__, __LINE__, __FUNCTION__,
                 "%s link: nothing received for %lld ms since its send failed, the link is closed.",
                 link->is_master ? "Master" : "Slave", static_cast<long long>(idle_ms));
        link->LinkDown(generation);
    }
}

int64_t BfClient::GetRecvHeldBytes() {
    bl::BlAutoLocker lock(&_recv_room_lock);
    return _recv_queued_bytes + _recv_event_bytes;
}

bool BfClient::_ReserveRecvBytes(int64_t bytes, BfClientConnection* connection, uint64_t generation,
                                 bl::BlThread* reader) {
    const uint64_t conf_limit = _client_conf.recv_memory_limit;
    // A limit above INT64_MAX is cut to it; converted directly it could turn negative, and then
    // only a lone packet would pass.
    const int64_t limit = conf_limit > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(conf_limit);
    bl::BlAutoLocker lock(&_recv_room_lock);
    for (;;) {
        // Subtracting from the limit avoids the overflow that held + bytes could cause. With a
        // limit of 1000 and 700 held, 300 bytes pass and 301 wait; a packet of 5000 passes only
        // when nothing is held, and the others then wait until it is released.
        const int64_t held = _recv_queued_bytes + _recv_event_bytes;
        // A packet larger than the whole allowance still passes alone.
        if (held == 0 || bytes <= limit - held) break;
        // Gives up when the reader or client stops or the connection was lost or replaced: the
        // packet then belongs to a connection that no longer exists. Nothing has been reserved at
        // this point.
        if (reader->CheckStop() || CheckStop() || connection->Generation() != generation ||
            !connection->IsConnected()) {
            return false;
        }
        // Waiting for room is this side's doing, not a silent peer's.
        connection->NoteReceiveProgress();
        _recv_room_cond.TimedWait(_recv_room_lock, 0, 100);
    }
    _recv_queued_bytes += bytes;
    return true;
}

// queued tells which of the two shares is reduced. The result stops at 0 because _StartWorkThread
// may have reset the queue's share in between: releasing 300 from 0 leaves 0, not -300. All
// readers are woken, as they may wait for different amounts.
void BfClient::_ReleaseRecvBytes(int64_t bytes, bool queued) {
    bl::BlAutoLocker lock(&_recv_room_lock);
    int64_t& counter = queued ? _recv_queued_bytes : _recv_event_bytes;
    counter = counter > bytes ? counter - bytes : 0;
    _recv_room_cond.Broadcast();
}

void BfClient::_ProcessNetEvent(void* packet) {
    // Takes ownership of the packet: it is freed here on a wrong magic number or when it answers a
    // synchronous sender, and otherwise goes to _PostPacket.
    if (packet == nullptr) return;
    FwPacketHeader* header = FwHeaderOf(packet);
    const int len = header->GetBodyLen();
    // Worked out before any free, since the length is read from the packet itself.
    const int64_t bytes = FwPacketBytes(len);
    if (header->magic_num != FW_PACKET_MAGIC_NUM) {
        std::cerr << "[BfClient::_ProcessNetEvent] bad magic number:" << header->magic_num << std::endl;
        free(packet);
        _ReleaseRecvBytes(bytes, true);
        return;
    }
    {
        // Held during Notify so that _ClearSyncEvent cannot delete the record in the middle of the
        // call.
        bl::BlAutoLocker lock(&_sync_event_lock);
        if (_sync_event != nullptr && _sync_event->Notify(FwBodyOf(packet), len)) {
            free(packet);
            _ReleaseRecvBytes(bytes, true);
            return;
        }
    }
    // Later events carry this number. Packets taken as synchronous answers return above and do not
    // change it.
    _remote_sequence = header->sequence_num;
    _PostPacket(packet);
}

// The event is built inside the packet, so the two share one block of memory and the task is given
// both, along with the byte count. Until the task exists, failures free the packet and reduce the
// queue's share.
bool BfClient::_PostPacket(void* packet) {
    const int64_t bytes = FwPacketBytes(FwHeaderOf(packet)->GetBodyLen());
    BfClientTask* task = nullptr;
    if (_WaitForEventRoom()) {
        task = new (std::nothrow) BfClientTask();
        if (task == nullptr) std::cerr << "[BfserverPacketHandler::OnGetData] new BfServerTask error" << std::endl;
    }
    if (task == nullptr) {
        free(packet);
        _ReleaseRecvBytes(bytes, true);
        return false;
    }
    {
        // The packet moves from the queue's share to the events' share.
        bl::BlAutoLocker lock(&_recv_room_lock);
        // Both counters change under one lock, so a waiting reader cannot see a dip in their sum
        // and take it for room. The total stays the same, so there is nobody to wake.
        _recv_queued_bytes = _recv_queued_bytes > bytes ? _recv_queued_bytes - bytes : 0;
        _recv_event_bytes += bytes;
    }
    BfSockEvent* event = BfSockEventInPacket(packet, _connect_time.load(), _remote_sequence);
    task->SetSockEventInPacket(event, packet, bytes);
    _PostToPool(task, event);
    return true;
}

bool BfClient::_WaitForEventRoom() {
    // Posting blocks while the pool's shared queue is full, and only the
    // pool's tear-down would release it. Keeping this client's live events
    // below the queue's capacity means a post finds room, and the wait for
    // room is one that a stop ends.
    const int limit = PoolQueueCapacity(_client_conf.work_thread_num);
    bl::BlAutoLocker lock(&_ref_count_lock);
    // The count includes events already running in handlers as well as queued ones, so it errs on
    // the strict side. False is returned only for a stop.
    while (_ref_count >= limit) {
        if (CheckStop()) return false;
        _ref_count_cond.TimedWait(_ref_count_lock, 0, 100);
    }
    return true;
}

// Posts an event that has no packet behind it, such as the close event. Room is awaited before
// anything is allocated, so a stop leaves nothing to free.
bool BfClient::_PostTask(int type, const void* data, int len) {
    if (!_WaitForEventRoom()) return false;
    BfSockEvent* event = BfNewSockEvent(type, data, len, _connect_time.load(), _remote_sequence);
    if (event == nullptr) {
        std::cerr << "[ BfClient::_PostTask] malloc error" << std::endl;
        return false;
    }
    BfClientTask* task = new (std::nothrow) BfClientTask();
    if (task == nullptr) {
        std::cerr << "[BfserverPacketHandler::OnGetData] new BfServerTask error" << std::endl;
        // The task that would have owned the event does not exist, so it is freed here.
        free(event);
        return false;
    }
    task->SetSockEvent(event);
    _PostToPool(task, event);
    return true;
}

// Everything the worker needs is set on the task before the post, because the event may run and
// end before PostTask returns.
void BfClient::_PostToPool(BfClientTask* task, BfSockEvent* event) {
    task->SetClient(this);
    // Counted before the post; counted after it, a finished event could lower the count first, and
    // a waiter could read zero with an event still on its way.
    IncReference();
    task->SetSockEventHandler(_sock_event_handler.load());
    const int type = event->event_type;
    // Must also come before the post: a handler that quickly clears the flag would otherwise be
    // overwritten by this true, and Run would go on waiting for a close already handled.
    if (type == SOCK_EVENT_CLOSE || type == SOCK_EVENT_ERR) SetWaitClose(true);
    bl::BlTask* pool_task =
        bl::CreatePtrTask2(task, &BfClientTask::HandleSockEvent, "&BfClientTask::HandleSockEvent", event);
    if (pool_task != nullptr && !_task_manager.PostTask(pool_task, -1)) {
        // A pool that is gone runs nothing; the event is dropped with its task.
        pool_task->Destroy();
    }
    // Gives up this method's own hold on the task, whether or not the post succeeded.
    task->Release();
}

}  // namespace fw
