// Events of the long-connection client, the reference-counted task object that
// carries one event to a task-pool worker, and the record of a synchronous
// send that waits for its answer.
#ifndef BFCLIENT2_BF_CLIENT_TASK_H
#define BFCLIENT2_BF_CLIENT_TASK_H

#include <cstdint>

#include "bfclient2/i_client_handler.h"
#include "libbasic/bl_object.h"
#include "libbasic/bl_thread.h"

namespace fw {

class BfClient;

enum BfSockEventType {
    SOCK_EVENT_DATA = 0,
    SOCK_EVENT_CLOSE = 1,
    SOCK_EVENT_ERR = 2,
    SOCK_EVENT_UNKNOWN = 3,
};

// One malloc block: these fields, then data_len data bytes directly behind
// them (see BfSockEventData).
struct BfSockEvent {
    int32_t event_type;
    int32_t data_len;
    int64_t connect_time;
    uint64_t sequence;
};

inline char* BfSockEventData(BfSockEvent* event) { return reinterpret_cast<char*>(event + 1); }

// A new event block holding a copy of `len` bytes; null when out of memory.
BfSockEvent* BfNewSockEvent(int type, const void* data, int len, int64_t connect_time, uint64_t sequence);
// Turns a received packet block (header and body) into a data event in place,
// without copying the body: the event fields are written over the end of the
// header, directly in front of the body. The packet block still owns the
// memory; the header must not be read afterwards.
BfSockEvent* BfSockEventInPacket(void* packet, int64_t connect_time, uint64_t sequence);

class BfClientTask : public bl::BlUnkown, public IClientTask {
public:
    BfClientTask();
    // Frees the event; for a close or error event it first clears the
    // client's wait-close flag, and last of all it lowers the client's count
    // of live task objects (after that the client may be gone).
    virtual ~BfClientTask();

    virtual uint64_t GetRemoteSequence();
    virtual const char* GetData();
    virtual int GetDataLen();
    virtual int GetError();
    virtual int GetConnectTime();

    void SetSockEventHandler(IClientHandler* handler) { _sock_event_handler = handler; }
    void SetClient(BfClient* client) { _client = client; }
    // False, and the event stays the caller's, when one is held already.
    bool SetSockEvent(BfSockEvent* event);
    // The same for an event that lives inside a received packet block
    // (BfSockEventInPacket): the task frees `block`, and gives `held_bytes`
    // of the client's receive allowance back once the handler is done.
    bool SetSockEventInPacket(BfSockEvent* event, void* block, int64_t held_bytes);
    // Runs on a pool worker: calls the handler for the event's type.
    bool HandleSockEvent(BfSockEvent* event);

private:
    IClientHandler* _sock_event_handler;
    BfSockEvent* _sock_event;
    BfClient* _client;
    void* _block;         // the malloc block holding the event, when not the event itself
    int64_t _held_bytes;  // receive allowance to give back to the client
};

// One waiting synchronous send. The first packet offered after the record was
// made is its answer; later packets are refused (Notify false) so that they
// reach the handler instead of being lost. The answer is handed to the
// caller's variables only when Wait succeeds; otherwise the record frees it.
class BfClientSyncEvent {
public:
    enum BfsyncEventFlag {
        BF_SYNC_FLAG_INIT = 0,
        BF_SYNC_FLAG_OK = 1,
        BF_SYNC_FLAG_TIMEOUT = 2,
    };

    BfClientSyncEvent(uint64_t index, void*& out_buffer, int* out_len);
    ~BfClientSyncEvent();

    uint64_t GetIndex() const { return _index; }
    // Waits at most `timeout` seconds (monotonic clock) for the answer. True
    // only with an answer, which then belongs to the caller.
    bool Wait(uint32_t timeout);
    // Offers a received body. True when the record took it as its answer
    // (or as a failed one); false when it waits for nothing any more.
    bool Notify(const void* data, int len);
    // Ends a wait that has no answer yet at once (the client is going away);
    // later offers are refused.
    void Cancel();

private:
    uint64_t _index;
    void*& _out_buffer;
    int* _out_len;
    int _sync_flag;
    void* _answer;  // the stored answer until Wait hands it over
    int _answer_len;
    bl::BlMutex _sync_lock;
    bl::BlCond _sync_cond;

    BfClientSyncEvent(const BfClientSyncEvent&);
    BfClientSyncEvent& operator=(const BfClientSyncEvent&);
};

}  // namespace fw

#endif  // BFCLIENT2_BF_CLIENT_TASK_H
