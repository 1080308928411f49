// The core agent: the control-event queue and the core thread that handles
// control-link events one at a time, the restore of a saved task, and the
// send operations through which every control-link message leaves.
#ifndef WARDLEN_COMMON_CDP_CORE_AGENT_H
#define WARDLEN_COMMON_CDP_CORE_AGENT_H

#include <atomic>
#include <cstdint>
#include <string>

#include "bfclient2/bf_client.h"
#include "common/cdp_frame.h"
#include "common/i_cdp_common_agent.h"
#include "libbasic/bl_queue.h"
#include "libbasic/bl_thread.h"

enum Event_Type {
    SYS_SERVER_NET_DATA = 1000,
    SYS_SERVER_NET_CONNECT = 2000,
    SYS_SERVER_NET_ERROR = 2001,
    SYS_SERVER_NET_CLOSE = 2002,
    SYS_DATA_LINK_ERROR = 2003,
};

// One control-link event, passed from the network threads to the core thread.
class CCdpEvent {
public:
    explicit CCdpEvent(int event_type);
    // For 1000 the bytes are parsed into _msg, which stays null when they are
    // not a well-formed body.
    CCdpEvent(int event_type, const char* data, int len, uint64_t seq_num);
    ~CCdpEvent();

    int _event_type;
    int _conn_time;               // connect time (seconds) of the connection
    uint64_t _conn_generation;    // which connection, counted from 1
    CCdpMessage* _msg;

private:
    CCdpEvent(const CCdpEvent&);
    CCdpEvent& operator=(const CCdpEvent&);
};

class CdpCoreAgent : public bl::BlThread {
public:
    // Capacity of the control-event queue.
    static const uint32_t kQueueCapacity = 100;
    // Longest sleep of the idle core thread.
    static const uint32_t kCoreWakeMs = 10000;

    CdpCoreAgent(fw::BfClient* bf_client, ICdpCommonAgent* platform_agent, const std::string& conf_dir);
    // Stops and joins the core thread, stops and deletes the task still held,
    // and frees every event still queued. Acknowledgement waits and starts of
    // monitoring, cut short by the stop, wait in full again afterwards.
    virtual ~CdpCoreAgent();

    void InitLog();
    fw::BfClient* GetBfClient() { return _bf_client; }
    std::string GetSnapshotDir() { return _snapshot_dir; }
    const std::string& GetWorkDir() const { return _work_dir; }
    const std::string& GetLogDir() const { return _log_dir; }
    // The task restore file: the work directory, a backslash, "task.data".
    std::string GetRestoreFilePath() const { return _work_dir + "\\task.data"; }

    // Restores a saved task, then starts the core thread; always 0.
    int StartCoreAgent();
    virtual bool Run();
    // Sets the stop flag and wakes the idle core thread.
    virtual void StopThread();
    // First step of a stop: from now on posting never blocks (a poster that
    // would wait for room gets a refusal and keeps its event), every
    // acknowledgement wait ends (until the next StartCoreAgent), and the core
    // thread ends after the event in hand.
    void BeginStop();

    // 7003: the queue owns the event. Anything else: the caller keeps it.
    int PostEvent(CCdpEvent* evt);
    int DispatchEvent(CCdpEvent* evt);

    bool SendData(uint64_t seq, const char* data, int len);
    int SendDataNoAck(uint64_t seq, const char* data, int len);
    int SendDataSyncAck(uint64_t seq, const char* data, int len);
    int Heatbeat() { return 0; }

    // The tasks' control-link sends (a body built by
    // ConstruckMessageWithoutFwHeader), as SendDataNoAck. A control message
    // (message type 2: a finish or a fault notice) is also kept as the task's
    // last outcome: the client framework empties its queues on every
    // reconnection and the control server acknowledges none of these, so an
    // outcome queued before a reconnection may never have left. It is sent
    // once more after the next handshake the control server accepts on a
    // newer connection (ResendLostOutcome). Progress reports are not kept.
    int SendTaskMessage(uint64_t seq, const char* data, int len);
    // Called on the core thread once the handshake of connection
    // `generation` is accepted: resends the kept outcome when it was queued
    // before that connection, then forgets it. True when one was sent.
    bool ResendLostOutcome(uint64_t generation);
    // A new task starts: what the previous one reported is no longer resent.
    void ForgetOutcome();

    // Connection generations: bumped on every connect of the control link.
    uint64_t OnLinkConnected() { return ++_conn_generation; }
    uint64_t GetConnGeneration() const { return _conn_generation.load(); }

    // The handshake whose acknowledgement the core thread awaits: when its
    // connection closes or fails, the wait ends at once, since no
    // acknowledgement can come on a closed link.
    void SetPendingHandshake(uint64_t seq, uint64_t generation);
    void ClearPendingHandshake();

    // Events waiting in the queue (tests).
    uint32_t QueuedEvents();

private:
    void RestoreTask();
    void DrainQueue();

    const std::string _key_snapshot_dir;
    const std::string _key_cdp_buffer_dir;
    std::string _snapshot_dir;
    std::string _cdp_buffer_dir;
    std::string _cdp_buffer_dir_user_space;
    std::string _server_ip;
    std::string _work_dir;
    std::string _log_dir;
    ICdpCommonAgent* _platform_agent;
    fw::BfClient* _bf_client;
    bl::BlQueue* _ctl_message_queue;
    bl::BlEvent _queue_event;

    // Posting: producers enqueue one at a time under _post_mutex and only
    // when there is room, so no producer ever blocks inside the queue; they
    // wait on _space_cond instead, which a stop also wakes.
    bl::BlMutex _post_mutex;
    bl::BlCond _space_cond;
    uint32_t _queued;  // under _post_mutex
    bool _stopping;    // under _post_mutex
    std::atomic<bool> _refusal_logged;
    std::atomic<uint64_t> _conn_generation;
    bl::BlMutex _handshake_mutex;
    uint64_t _handshake_seq;         // 0: none pending
    uint64_t _handshake_generation;

    // The last outcome a task sent, as the bytes that went to the client
    // framework, and the connection generation current when it was queued.
    bl::BlMutex _outcome_mutex;
    std::string _outcome_body;       // empty: none kept
    uint64_t _outcome_seq;
    uint64_t _outcome_generation;
};

#endif  // WARDLEN_COMMON_CDP_CORE_AGENT_H
