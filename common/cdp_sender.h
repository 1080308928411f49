// The task's own data link to the data server: a TCP client with its own
// receive thread, authenticated when encryption is enabled. It sends data-link
// frames, optionally waiting for their acknowledgement, completes the
// acknowledgement futures of what it receives and hands every other frame to
// the owning task.
#ifndef WARDLEN_COMMON_CDP_SENDER_H
#define WARDLEN_COMMON_CDP_SENDER_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "libbasic/bl_network.h"
#include "libbasic/bl_thread.h"

namespace ozm {
class OzmAckMsg;
}
class CdpCoreAgent;
class CFutureTask;

// Implemented by the tasks. Called on the sender's receive thread.
class ICdpSenderOnReceive {
public:
    // A received frame that is not an acknowledgement: the whole frame,
    // packet header included, len = 56 + body length. Valid during the call.
    virtual void OnReceice(const char* data, int len) = 0;
    // The receive thread stopped on a data-link error (always 7015); called
    // at most once per connection.
    virtual void OnError(int error_code) = 0;
    // An acknowledgement read from the link, before the request's waiter is
    // woken: it marks the acknowledgement's place in the stream, between the
    // frames handed over before and after it.
    virtual void OnAcknowledge(uint64_t sequence, int error_code) {
        (void)sequence;
        (void)error_code;
    }

protected:
    ~ICdpSenderOnReceive() {}
};

class CCdpSender : public bl::BlThread {
public:
    // The receiver must outlive the sender: the receive thread calls it until
    // the destructor has joined that thread.
    CCdpSender(CdpCoreAgent* core_agent, ICdpSenderOnReceive* receiver);
    // Destroys the link if that was not done, joins the receive thread and
    // releases the connection, so any early exit of the owner cleans up.
    virtual ~CCdpSender();

    // Connects to server_ip:server_port (IPv4) and, when encryption is
    // enabled, authenticates. 0, or 7015 when the link is not usable.
    int Init(const char* server_ip, int server_port);
    // Sends one whole frame with the link's packet magic in its header (the
    // caller's buffer is not changed). 0 on success, non-zero on failure; a
    // failed send may have left part of a frame on the stream, so it takes
    // the link down (the receive thread then reports the error). A link whose
    // receive side failed on a malformed frame still sends: the peer is told
    // why the task ends. One the peer closed, or that was destroyed, does not.
    int SendData(const char* frame, int len);
    // Sends a frame whose JSON carries seq and waits for its acknowledgement:
    // the acknowledgement's "error_code" (0: accepted), 7015 when the send
    // failed or the link broke or was destroyed during the wait, 7017 when no
    // acknowledgement came in time or the waits were cancelled (CancelWaits,
    // also before this call). With `ack`, the acknowledgement's text is
    // loaded into it.
    int SendSeqMsg(unsigned long seq, const char* frame, int len, ozm::OzmAckMsg* ack);
    // The receive thread: ReceiveLoop over the connection.
    virtual bool Run();
    // Reads exactly len bytes into buffer; false when the stream failed or
    // ended first.
    typedef bool (*ReadExactly)(void* context, char* buffer, int len);
    // The receive thread's work over any source of the peer's bytes (the
    // connection, or a buffer when the frame checks are exercised in
    // process): frames are checked, acknowledgements complete their waits,
    // everything else goes to the receiver, until the source fails, a frame
    // is malformed or the stop flag is set. Ends the link either way.
    void ReceiveLoop(ReadExactly read, void* context);
    // Shuts the connection down (which ends a blocked receive or send), ends
    // any acknowledgement wait and sets the stop flag. Returns 0.
    int Destroy();
    // Ends what this side sends (the peer reads everything sent so far, then
    // the end of the stream) and waits at most drain_ms for the peer to close
    // in turn, while the receive thread goes on reading, so that closing
    // afterwards resets nothing the peer has not read. 0 when the peer closed
    // (within the wait, or before), 1 when it did not (or the receive thread
    // had already ended on a malformed frame, so nobody reads), -1 when the
    // link was destroyed or a send had failed.
    int ShutdownSend(uint32_t drain_ms);
    // Ends every acknowledgement wait in progress at once, and every later
    // one as soon as it begins, without taking the link down (the task is
    // being stopped; its finish message still goes out).
    void CancelWaits();

    uint32_t GetPacketMagic() const { return _packet_magic; }

private:
    // The receive thread's end on a link error: one OnError per connection,
    // and no acknowledgement wait outlives the link. send_too: the stream
    // itself is gone (peer closed, receive error), not just unreadable.
    void LinkFailed(const char* why, bool send_too);
    void WakeWaiter();
    static bool ReadFromConnection(void* context, char* buffer, int len);

    CdpCoreAgent* _core_agent;
    bl::BlMutex _send_mutex;
    bl::BlNetwork* _conn;
    uint32_t _packet_magic;
    ICdpSenderOnReceive* _receiver;

    std::atomic<bool> _destroyed;
    std::atomic<bool> _link_down;      // destroyed, or the receive thread failed
    std::atomic<bool> _send_down;      // destroyed, a send failed, the peer closed, or shut down for sending
    std::atomic<bool> _peer_gone;      // the receive thread read the end of the stream (or failed reading)
    std::atomic<bool> _waits_cancelled;
    std::atomic<bool> _error_reported;
    bl::BlMutex _waiter_mutex;            // guards _waiters
    std::vector<CFutureTask*> _waiters;   // the SendSeqMsg waits in progress

    CCdpSender(const CCdpSender&);
    CCdpSender& operator=(const CCdpSender&);
};

#endif  // WARDLEN_COMMON_CDP_SENDER_H
