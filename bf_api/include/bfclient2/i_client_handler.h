// What the long-connection client tells its owner: the handler interface the
// owner implements, and the read-only view of one delivered event.
#ifndef BFCLIENT2_I_CLIENT_HANDLER_H
#define BFCLIENT2_I_CLIENT_HANDLER_H

#include <cstdint>

namespace fw {

// One delivered event. Its data is valid only during the handler call; a
// handler copies whatever it keeps.
class IClientTask {
public:
    IClientTask() {}
    // The packet body (already deciphered) for a data event.
    virtual const char* GetData() = 0;
    virtual int GetDataLen() = 0;
    // The packet's sequence number; for a close event the one of the last
    // packet delivered before it.
    virtual uint64_t GetRemoteSequence() = 0;
    // The first 4 data bytes as a host-order int; 0 with fewer bytes.
    virtual int GetError() = 0;
    // The connect time (Unix seconds) of the connection the event belongs to.
    virtual int GetConnectTime() = 0;
    virtual ~IClientTask() {}
};

// OnConnect runs on the client thread and holds it up while it runs; the other
// calls run on task-pool workers, possibly at the same time and out of order.
class IClientHandler {
public:
    IClientHandler() {}
    virtual void OnConnect() = 0;
    virtual void OnGetData(IClientTask* task) = 0;
    virtual void OnClose(IClientTask* task) = 0;
    virtual void OnError(IClientTask* task) = 0;
    virtual ~IClientHandler() {}
};

}  // namespace fw

#endif  // BFCLIENT2_I_CLIENT_HANDLER_H
