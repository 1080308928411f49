// Waiting for a peer's acknowledgement by 64-bit sequence number.
//
// A waiter takes a number (GenTaskSeqnum), constructs a CFutureTask with it
// before sending, sends, and calls get(timeout); the thread that receives the
// acknowledgement calls FinishFutureTask. Both links complete futures from the
// one manager. The same counter numbers every message and data record the
// agent sends.
//
//     uint64_t seq = CFutureManager::ins()->GenTaskSeqnum();
//     CFutureTask future(seq);
//     send(...);
//     CCdpProtAck* ack = future.get(bl::BlTimeouts::AckWaitMs());
//     if (ack == nullptr) { /* timed out, or the agent is stopping: 7017 */ }
#ifndef WARDLEN_COMMON_FUTURETASK_FUTURE_TASK_H
#define WARDLEN_COMMON_FUTURETASK_FUTURE_TASK_H

#include <cstdint>
#include <map>
#include <string>

#include "libbasic/bl_thread.h"

class CCdpProtAck {
public:
    CCdpProtAck(uint64_t seq, int status, std::string data);

    uint64_t _seq_num;
    int _status;        // the acknowledgement's "error_code"; 0 is success
    std::string _data;  // the whole acknowledgement JSON text
};

class CFutureTask;

class CFutureManager {
public:
    // The one manager, created on first call (thread-safe), alive until exit.
    static CFutureManager* ins();

    // A fresh number: 1 first, never repeated in the life of the process.
    uint64_t GenTaskSeqnum();
    // False, leaving the existing entry, when the number is registered.
    bool AddFutureTask(uint64_t seq, CFutureTask* task);
    // Erases the entry of seq; with an owner, only when the entry is that
    // waiter's own, so a waiter whose number was taken by another never
    // removes the other's entry.
    void RemoveFutureTask(uint64_t seq, const CFutureTask* owner = nullptr);
    // Completes the waiter of seq: erases its entry, then hands it the
    // acknowledgement, both under the mutex. False (the acknowledgement is
    // dropped) when nobody waits for seq.
    bool FinishFutureTask(uint64_t seq, int status, std::string data);
    // Ends the wait of seq's waiter at once, without an acknowledgement (its
    // link is gone, so none can come). False when nobody waits for seq.
    bool WakeFutureTask(uint64_t seq);

    // Ends every wait early, now and until Reopen: each waiter's get returns
    // what it has (null without an acknowledgement) at once. The agent calls
    // it when it stops, so no stop waits out a full acknowledgement timeout.
    // Acknowledgements still complete futures meanwhile.
    void CancelAll();
    void Reopen();
    bool IsCancelled();

private:
    friend class CFutureTask;

    CFutureManager();
    ~CFutureManager();

    bl::BlMutex _future_tasks_mutex;
    std::map<uint64_t, CFutureTask*> _future_tasks;  // not owning
    uint64_t _seq_num;
    bool _cancelled;

    CFutureManager(const CFutureManager&);
    CFutureManager& operator=(const CFutureManager&);
};

class CFutureTask {
public:
    // Registers itself under seq (a duplicate number leaves it unregistered:
    // it can then only time out).
    explicit CFutureTask(uint64_t seq);
    // Unregisters (its own entry only), then frees the acknowledgement.
    ~CFutureTask();

    // Waits at most ms milliseconds, less when the manager cancels, and
    // returns the acknowledgement or null. The future keeps ownership.
    CCdpProtAck* get(unsigned int ms);
    // Called by the manager under its mutex.
    bool FinishTask(uint64_t seq, int status, std::string data);
    // Wakes the waiter without an acknowledgement (manager, under its mutex).
    void Wake();

    uint64_t GetSeqNum() const { return _seq_num; }

private:
    uint64_t _seq_num;
    bl::BlEvent _event;
    CCdpProtAck* _ack;  // written under the manager's mutex, read after the wait

    CFutureTask(const CFutureTask&);
    CFutureTask& operator=(const CFutureTask&);
};

#endif  // WARDLEN_COMMON_FUTURETASK_FUTURE_TASK_H
