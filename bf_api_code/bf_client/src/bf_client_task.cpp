/*
 * Builds socket events, has a task carry one of them to the event handler, and lets a thread wait
 * for the answer to one packet. An event is either a fresh block holding a copy of its data or is
 * written into the received packet itself; a task that accepted either kind frees it in its
 * destructor, where it also gives back the receive bytes it holds and a client reference. The sync
 * event is a separate handshake: Wait, Notify and Cancel meet under one lock on a flag that leaves
 * its initial state only once, so the first outcome stands.
 */
#include "bfclient2/bf_client_task.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "bfclient2/bf_client.h"
#include "libbasic/bl_log.h"

namespace fw {

// Event and data share one malloc block, so a single free releases both. A length of 0 is valid
// and gives an event without data; a negative length, or a null pointer with a positive length,
// gives nullptr.
BfSockEvent* BfNewSockEvent(int type, const void* data, int len, int64_t connect_time, uint64_t sequence) {
    if (len < 0 || (len > 0 && data == nullptr)) return nullptr;
    BfSockEvent* event = static_cast<BfSockEvent*>(malloc(sizeof(BfSockEvent) + static_cast<size_t>(len)));
    if (event == nullptr) return nullptr;
    event->event_type = type;
    event->data_len = len;
    event->connect_time = connect_time;
    event->sequence = sequence;
    if (len > 0) memcpy(BfSockEventData(event), data, static_cast<size_t>(len));
    return event;
}

// Avoids a copy by writing the event over the end of the packet header, directly before the body,
// where BfSockEventData finds the data. The result points into the packet and must not be freed
// itself: the packet is the block to free.
BfSockEvent* BfSockEventInPacket(void* packet, int64_t connect_time, uint64_t sequence) {
    static_assert(sizeof(BfSockEvent) <= sizeof(FwPacketHeader), "the event fields fit over the header");
    static_assert((sizeof(FwPacketHeader) - sizeof(BfSockEvent)) % alignof(BfSockEvent) == 0,
                  "the event fields stay aligned inside a malloc block");
    // Read the length first: the event fields written below overlay the header.
    const int32_t len = FwHeaderOf(packet)->GetBodyLen();
    BfSockEvent* event = reinterpret_cast<BfSockEvent*>(FwBodyOf(packet) - sizeof(BfSockEvent));
    event->event_type = SOCK_EVENT_DATA;
    event->data_len = len;
    event->connect_time = connect_time;
    event->sequence = sequence;
    return event;
}

// ------------------------------------------------------------ BfClientTask

BfClientTask::BfClientTask()
    : _sock_event_handler(nullptr), _sock_event(nullptr), _client(nullptr), _block(nullptr), _held_bytes(0) {}

BfClientTask::~BfClientTask() {
    if (_sock_event != nullptr) {
        const int type = _sock_event->event_type;
        if ((type == SOCK_EVENT_CLOSE || type == SOCK_EVENT_ERR) && _client != nullptr) {
            _client->SetWaitClose(false);
        }
        // An event inside a packet is not the start of its malloc block, so the block is freed in
        // its place.
        free(_block != nullptr ? _block : _sock_event);
        _sock_event = nullptr;
        _block = nullptr;
    }
    // Given back only after the free, so the allowance never counts memory as available while it
    // is still in use.
    if (_held_bytes > 0 && _client != nullptr) _client->_ReleaseRecvBytes(_held_bytes, false);
    // The last touch of the client: once its count reaches 0 it may go.
    if (_client != nullptr) _client->DecReference();
}

// A task takes one event for its lifetime. On false the pointer was not stored, so the event stays
// with the caller.
bool BfClientTask::SetSockEvent(BfSockEvent* event) {
    if (_sock_event != nullptr) return false;
    _sock_event = event;
    return true;
}

bool BfClientTask::SetSockEventInPacket(BfSockEvent* event, void* block, int64_t held_bytes) {
    if (_sock_event != nullptr) return false;
    _sock_event = event;
    _block = block;
    _held_bytes = held_bytes;
    return true;
}

// Runs the handler on the calling thread. The argument only selects the callback: the handler gets
// the task, whose getters read the stored event.
bool BfClientTask::HandleSockEvent(BfSockEvent* event) {
    if (_sock_event_handler == nullptr) {
        std::cerr << "[BfClientTask::HandleSockEvent] no event handler found" << std::endl;
        return false;
    }
    if (event == nullptr) return false;
    switch (event->event_type) {
        case SOCK_EVENT_DATA:
            _sock_event_handler->OnGetData(this);
            return true;
        case SOCK_EVENT_CLOSE:
            _sock_event_handler->OnClose(this);
            return true;
        case SOCK_EVENT_ERR:
            _sock_event_handler->OnError(this);
            return true;
        default:
            return false;
    }
}

uint64_t BfClientTask::GetRemoteSequence() { return _sock_event != nullptr ? _sock_event->sequence : 0; }

// Points into the task's own block, so it is valid only as long as the task lives.
const char* BfClientTask::GetData() { return _sock_event != nullptr ? BfSockEventData(_sock_event) : nullptr; }

int BfClientTask::GetDataLen() { return _sock_event != nullptr ? _sock_event->data_len : 0; }

// Copied out because the data need not be aligned for an int. Data shorter than an int, 2 bytes
// for example, yields 0, the same as no event.
int BfClientTask::GetError() {
    if (_sock_event == nullptr || _sock_event->data_len < static_cast<int>(sizeof(int))) return 0;
    int error = 0;
    memcpy(&error, BfSockEventData(_sock_event), sizeof(error));
    return error;
}

int BfClientTask::GetConnectTime() {
    return _sock_event != nullptr ? static_cast<int>(_sock_event->connect_time) : 0;
}

// ------------------------------------------------------- BfClientSyncEvent

BfClientSyncEvent::BfClientSyncEvent(uint64_t index, void*& out_buffer, int* out_len)
    : _index(index),
      _out_buffer(out_buffer),
      _out_len(out_len),
      _sync_flag(BF_SYNC_FLAG_INIT),
      _answer(nullptr),
      _answer_len(0) {}

// Frees only an answer that Wait never handed over.
BfClientSyncEvent::~BfClientSyncEvent() { free(_answer); }

bool BfClientSyncEvent::Wait(uint32_t timeout) {
    std::cout << "Wait ACK for packet[" << _index << "]" << std::endl;
    bl::BlAutoLocker lock(&_sync_lock);
    if (_sync_flag == BF_SYNC_FLAG_OK) {
        std::cout << "Data arrived, no wait" << std::endl;
    } else {
        // A wake of the condition proves nothing: only the flag says whether
        // an answer was stored, and the deadline holds across spurious wakes.
        const timespec deadline = bl::BlDeadline::After(CLOCK_MONOTONIC, timeout, 0);
        while (_sync_flag == BF_SYNC_FLAG_INIT) {
            if (!_sync_cond.WaitUntil(_sync_lock, deadline)) break;
        }
    }
    if (_sync_flag != BF_SYNC_FLAG_OK) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Wait ACK timeout for packet[%lu]",
                 static_cast<unsigned long>(_index));
        // Set under the lock, so a late Notify sees it, returns false and stores nothing.
        _sync_flag = BF_SYNC_FLAG_TIMEOUT;
        return false;
    }
    // Ownership of the malloc block passes to the caller; clearing the member keeps the destructor
    // from freeing it too.
    _out_buffer = _answer;
    if (_out_len != nullptr) *_out_len = _answer_len;
    _answer = nullptr;
    _answer_len = 0;
    return true;
}

// True means the answer was taken by this event, even if it could not be stored; false means the
// outcome was already settled. With a length of 0 nothing is copied, the flag becomes TIMEOUT and
// Wait returns false.
bool BfClientSyncEvent::Notify(const void* data, int len) {
    {
        bl::BlAutoLocker lock(&_sync_lock);
        if (_sync_flag != BF_SYNC_FLAG_INIT) return false;
    }
    // Allocated without the lock, which is why the flag is checked again afterwards.
    void* copy = (data != nullptr && len > 0) ? malloc(static_cast<size_t>(len)) : nullptr;
    bl::BlAutoLocker lock(&_sync_lock);
    // Only the waiter changes the flag meanwhile, and only to TIMEOUT.
    if (_sync_flag != BF_SYNC_FLAG_INIT) {
        free(copy);
        return false;
    }
    if (copy == nullptr) {
        // No answer can be stored; the waiter ends at its time limit.
        _sync_flag = BF_SYNC_FLAG_TIMEOUT;
        return true;
    }
    std::cout << "Notify data arrival for packet[" << _index << "]" << std::endl;
    memcpy(copy, data, static_cast<size_t>(len));
    _answer = copy;
    _answer_len = len;
    _sync_flag = BF_SYNC_FLAG_OK;
    _sync_cond.Signal();
    return true;
}

// Ends a pending Wait early: the flag leaves INIT, the broadcast wakes the waiter, and Wait
// returns false as after a time-out.
void BfClientSyncEvent::Cancel() {
    bl::BlAutoLocker lock(&_sync_lock);
    // An answer already stored still goes to the waiter.
    if (_sync_flag == BF_SYNC_FLAG_INIT) _sync_flag = BF_SYNC_FLAG_TIMEOUT;
    _sync_cond.Broadcast();
}

}  // namespace fw
