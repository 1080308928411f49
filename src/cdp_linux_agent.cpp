#include "src/cdp_linux_agent.h"

#include <new>
#include <string>

#include "common/cdp_message_handler.h"
#include "common/config/wardlen_config_service.h"
#include "common/futuretask/future_task.h"
#include "define/ozm_common_error.h"
#include "libbasic/bl_log.h"

namespace cdp {

// ------------------------------------------------------- CdpLinuxAgentHandler

CdpLinuxAgentHandler::CdpLinuxAgentHandler()
    : _hac_agent(nullptr), _bfclient(nullptr), _gate_open(false), _in_flight(0) {}

CdpLinuxAgentHandler::~CdpLinuxAgentHandler() {}

bool CdpLinuxAgentHandler::Init(CdpLinuxAgent* agent) {
    _hac_agent = agent;
    _bfclient = agent != nullptr ? agent->GetBfClient() : nullptr;
    return true;
}

void CdpLinuxAgentHandler::OpenGate() {
    bl::BlAutoLocker lock(&_gate_mutex);
    _gate_open = true;
}

void CdpLinuxAgentHandler::CloseGate() {
    bl::BlAutoLocker lock(&_gate_mutex);
    _gate_open = false;
}

void CdpLinuxAgentHandler::WaitIdle() {
    bl::BlAutoLocker lock(&_gate_mutex);
    while (_in_flight > 0) _idle_cond.Wait(_gate_mutex);
}

int CdpLinuxAgentHandler::InFlight() {
    bl::BlAutoLocker lock(&_gate_mutex);
    return _in_flight;
}

bool CdpLinuxAgentHandler::Enter() {
    bl::BlAutoLocker lock(&_gate_mutex);
    if (!_gate_open || _hac_agent == nullptr || _hac_agent->GetCdpCoreAgent() == nullptr) return false;
    ++_in_flight;
    return true;
}

void CdpLinuxAgentHandler::Leave() {
    bl::BlAutoLocker lock(&_gate_mutex);
    if (--_in_flight == 0) _idle_cond.Broadcast();
}

void CdpLinuxAgentHandler::Deliver(CCdpEvent* evt) {
    if (evt == nullptr) return;
    // Inside the gate: the caller has entered it.
    const int result = _hac_agent->GetCdpCoreAgent()->DispatchEvent(evt);
    if (result != OZM_ERROR_CDP_OP_PENDING) delete evt;
}

void CdpLinuxAgentHandler::OnConnect() {
    if (!Enter()) return;
    CCdpEvent* evt = new (std::nothrow) CCdpEvent(SYS_SERVER_NET_CONNECT);
    if (evt != nullptr) {
        evt->_conn_time = static_cast<int>(_bfclient->GetConnectTime());
        evt->_conn_generation = _hac_agent->GetCdpCoreAgent()->OnLinkConnected();
        Deliver(evt);
    }
    Leave();
}

void CdpLinuxAgentHandler::OnGetData(fw::IClientTask* task) {
    if (task == nullptr) return;
    CCdpEvent* evt = new (std::nothrow)
        CCdpEvent(SYS_SERVER_NET_DATA, task->GetData(), task->GetDataLen(), task->GetRemoteSequence());
    if (evt == nullptr) return;
    evt->_conn_time = task->GetConnectTime();
    if (!Enter()) {
        // Stopping: an acknowledgement still completes its future, since a
        // stop may itself wait for one.
        if (evt->_msg != nullptr && evt->_msg->_msg_header.type == OZM_MT_ACK) {
            CCdpMessageHandler::HandleAckMsg(evt->_msg);
        }
        delete evt;
        return;
    }
    evt->_conn_generation = _hac_agent->GetCdpCoreAgent()->GetConnGeneration();
    Deliver(evt);
    Leave();
}

void CdpLinuxAgentHandler::OnClose(fw::IClientTask* task) { OnLinkLoss(task, SYS_SERVER_NET_CLOSE); }

void CdpLinuxAgentHandler::OnError(fw::IClientTask* task) { OnLinkLoss(task, SYS_SERVER_NET_ERROR); }

void CdpLinuxAgentHandler::OnLinkLoss(fw::IClientTask* task, int event_type) {
    if (task == nullptr || !Enter()) return;
    CCdpEvent* evt = new (std::nothrow) CCdpEvent(event_type);
    if (evt != nullptr) {
        evt->_conn_time = task->GetConnectTime();
        // The client framework delivers a connection's close or error before
        // it connects again, so the current generation is this event's.
        evt->_conn_generation = _hac_agent->GetCdpCoreAgent()->GetConnGeneration();
        Deliver(evt);
    }
    Leave();
}

// -------------------------------------------------------------- CdpLinuxAgent

CdpLinuxAgent::CdpLinuxAgent() : _core_agent(nullptr) {}

CdpLinuxAgent::~CdpLinuxAgent() {
    // Normally Stop has done this; a service destroyed without it must still
    // not leave a core agent behind.
    DeleteCoreAgent();
    _bf_client.SetSockEventHandler(nullptr);
}

bool CdpLinuxAgent::Init(const char* dir, const char* file) {
    if (dir == nullptr || file == nullptr) return false;
    const std::string path = std::string(dir) + file;
    WardlenConfigService& config = WardlenConfigService::Instance();
    if (!config.Init(const_cast<char*>(path.c_str()))) return false;
    if (!_bf_client.Init(dir, file)) return false;
    _event_handler.Init(this);
    _bf_client.SetSockEventHandler(&_event_handler);
    if (config.IsCryptoEnabled()) _bf_client.EnableCrypto();
    _bf_client.SetClientUUID(config.GetHostUUID().c_str());
    _core_agent = new (std::nothrow) CdpCoreAgent(&_bf_client, this, dir);
    if (_core_agent.load() == nullptr) return false;
    InitVolumeGroups();
    SendKernelCacheSettings();
    return true;
}

void CdpLinuxAgent::InitVolumeGroups() {
    TraceLog(__FILE__, __LINE__, __FUNCTION__,
             "no LVM manager in this build: volume groups are not scanned at start");
}

void CdpLinuxAgent::SendKernelCacheSettings() {
    const WardlenConfigService& config = WardlenConfigService::Instance();
    TraceLog(__FILE__, __LINE__, __FUNCTION__,
             "no kernel interface in this build: cache mode %d and cache size %lld are not sent to the module",
             config.GetCacheMode(), static_cast<long long>(config.GetCacheSize()));
}

void CdpLinuxAgent::BeforeStart(int status) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "[BfService::BeforeStart] status:%d", status);
}

bool CdpLinuxAgent::Start() {
    CdpCoreAgent* core_agent = _core_agent.load();
    if (core_agent == nullptr) return false;
    _event_handler.OpenGate();
    core_agent->StartCoreAgent();
    if (!_bf_client.Start()) {
        DeleteCoreAgent();
        return false;
    }
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "CdpLinuxAgent start ok.");
    return true;
}

void CdpLinuxAgent::DeleteCoreAgent() {
    // No callback may reach the core agent once it goes: the gate closes,
    // acknowledgement waits (a handshake in progress) end, posting stops
    // blocking, and the callbacks still inside leave before it is deleted.
    _event_handler.CloseGate();
    CFutureManager::ins()->CancelAll();
    CdpCoreAgent* core_agent = _core_agent.load();
    if (core_agent != nullptr) core_agent->BeginStop();
    _event_handler.WaitIdle();
    _core_agent.store(nullptr);
    delete core_agent;
}

void CdpLinuxAgent::Stop() {
    DeleteCoreAgent();
    _bf_client.Stop();
    _bf_client.JoinThread();
}

}  // namespace cdp
