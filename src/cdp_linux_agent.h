// The daemon's one service: the control-link client, the handler the client
// calls, and the core agent.
#ifndef WARDLEN_SRC_CDP_LINUX_AGENT_H
#define WARDLEN_SRC_CDP_LINUX_AGENT_H

#include <atomic>
#include <cstdint>

#include "bfclient2/bf_client.h"
#include "bfclient2/i_client_handler.h"
#include "common/cdp_core_agent.h"
#include "common/i_cdp_common_agent.h"
#include "libbasic/bl_thread.h"
#include "src/i_service.h"

namespace cdp {

class CdpLinuxAgent;

// Turns each callback of the client framework into an event for the core
// agent. A gate with a count of callbacks in flight lets the service stop the
// core agent only once no callback can still reach it: while the gate is
// closed, events are refused (and freed here) and acknowledgements still go
// straight to the futures, which need no core agent.
class CdpLinuxAgentHandler : public fw::IClientHandler {
public:
    CdpLinuxAgentHandler();
    virtual ~CdpLinuxAgentHandler();

    bool Init(CdpLinuxAgent* agent);
    CdpLinuxAgent* GetAgent() { return _hac_agent; }
    fw::BfClient* GetBfClient() { return _bfclient; }

    virtual void OnConnect();
    virtual void OnGetData(fw::IClientTask* task);
    virtual void OnClose(fw::IClientTask* task);
    virtual void OnError(fw::IClientTask* task);

    void OpenGate();
    // Closes the gate; callbacks from now on are refused.
    void CloseGate();
    // Waits until no callback is inside the core agent any more.
    void WaitIdle();
    int InFlight();

private:
    bool Enter();
    void Leave();
    // Hands the event to the core agent inside the gate, or frees it.
    void Deliver(CCdpEvent* evt);
    void OnLinkLoss(fw::IClientTask* task, int event_type);

    CdpLinuxAgent* _hac_agent;
    fw::BfClient* _bfclient;
    bl::BlMutex _gate_mutex;
    bl::BlCond _idle_cond;
    bool _gate_open;
    int _in_flight;
};

class CdpLinuxAgent : public IService, public ICdpCommonAgent {
public:
    CdpLinuxAgent();
    virtual ~CdpLinuxAgent();

    virtual bool Init(const char* dir, const char* file);
    virtual void BeforeStart(int status);
    virtual bool Start();
    virtual void AfterStart() {}
    virtual void BeforeStop() {}
    virtual void Stop();
    virtual void AfterStop() {}

    fw::BfClient* GetBfClient() { return &_bf_client; }
    virtual CdpCoreAgent* GetCdpCoreAgent() { return _core_agent.load(); }
    CdpLinuxAgentHandler* GetHandler() { return &_event_handler; }

private:
    // The platform steps of initialisation: the storage platform's guard
    // learns the agent's own directories, the LVM view is scanned, and the
    // kernel module gets the configured cache settings.
    void ProtectAgentDirectories(const char* dir);
    bool InitVolumeGroups();
    void SendKernelCacheSettings();
    void DeleteCoreAgent();

    // The handler is declared before the client so that it outlives it: the
    // client's destructor waits for the event tasks still running, and those
    // call the handler.
    CdpLinuxAgentHandler _event_handler;
    fw::BfClient _bf_client;
    // Written on the main thread, read by the client framework's threads.
    std::atomic<CdpCoreAgent*> _core_agent;
};

}  // namespace cdp

#endif  // WARDLEN_SRC_CDP_LINUX_AGENT_H
