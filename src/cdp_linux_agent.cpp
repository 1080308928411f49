/*
 * Carries the control link's callbacks to the core agent and stops that agent without leaving a
 * callback inside it. A callback wraps what it received in a CCdpEvent and, once admitted by the
 * gate, dispatches it; the gate and its in-flight count share one mutex. Init sets up
 * configuration, client, handler and core agent while the gate is still closed, and Start opens
 * it. Stop deletes the core agent before it stops the client, so late acknowledgements can still
 * complete their futures.
 */
#include "src/cdp_linux_agent.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cdp_kernel_interface_linux/bl_kernel_channel.h"
#include "cdp_kernel_interface_linux/bl_kernel_sender_linux.h"
#include "common/cdp_message_handler.h"
#include "common/config/wardlen_config_service.h"
#include "common/futuretask/future_task.h"
#include "define/ozm_common_error.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_lvm_manager.h"
#include "libbasic/bl_target_guard.h"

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

// Call it after CloseGate: with the gate shut the count can only fall, whereas an open gate could
// keep letting callbacks in. The loop checks the count again after each wake.
void CdpLinuxAgentHandler::WaitIdle() {
    bl::BlAutoLocker lock(&_gate_mutex);
    while (_in_flight > 0) _idle_cond.Wait(_gate_mutex);
}

int CdpLinuxAgentHandler::InFlight() {
    bl::BlAutoLocker lock(&_gate_mutex);
    return _in_flight;
}

// Tests the gate and raises the count under one lock, so CloseGate cannot fall between the two.
// After true the core agent stays alive until the matching Leave; after false Leave must not be
// called, or the count would drop below the number really inside.
bool CdpLinuxAgentHandler::Enter() {
    bl::BlAutoLocker lock(&_gate_mutex);
    if (!_gate_open || _hac_agent == nullptr || _hac_agent->GetCdpCoreAgent() == nullptr) return false;
    ++_in_flight;
    return true;
}

void CdpLinuxAgentHandler::Leave() {
    bl::BlAutoLocker lock(&_gate_mutex);
    // Only the last callback out wakes WaitIdle: 2 to 1 is silent, 1 to 0 broadcasts.
    if (--_in_flight == 0) _idle_cond.Broadcast();
}

void CdpLinuxAgentHandler::Deliver(CCdpEvent* evt) {
    if (evt == nullptr) return;
    // Inside the gate: the caller has entered it.
    const int result = _hac_agent->GetCdpCoreAgent()->DispatchEvent(evt);
    // A pending result means the event is not finished with, so it is not freed here; after any
    // other result, errors included, it is.
    if (result != OZM_ERROR_CDP_OP_PENDING) delete evt;
}

void CdpLinuxAgentHandler::OnConnect() {
    if (!Enter()) return;
    CCdpEvent* evt = new (std::nothrow) CCdpEvent(SYS_SERVER_NET_CONNECT);
    if (evt != nullptr) {
        evt->_conn_time = static_cast<int>(_bfclient->GetConnectTime());
        // Here the generation comes from OnLinkConnected, not from GetConnGeneration as in the
        // other callbacks, and it is set before the event is dispatched.
        evt->_conn_generation = _hac_agent->GetCdpCoreAgent()->OnLinkConnected();
        Deliver(evt);
    }
    Leave();
}

// The event is built before the gate is tried, because a refused acknowledgement still has to be
// decoded for its future.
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
    // Joined without a separator, so dir has to end in a slash: "/etc/" and "a.conf" give
    // "/etc/a.conf".
    const std::string path = std::string(dir) + file;
    WardlenConfigService& config = WardlenConfigService::Instance();
    // The configuration is loaded first, as the crypto switch, the host UUID and the cache
    // settings below are read from it.
    if (!config.Init(const_cast<char*>(path.c_str()))) return false;
    if (!_bf_client.Init(dir, file)) return false;
    _event_handler.Init(this);
    _bf_client.SetSockEventHandler(&_event_handler);
    if (config.IsCryptoEnabled()) _bf_client.EnableCrypto();
    _bf_client.SetClientUUID(config.GetHostUUID().c_str());
    _core_agent = new (std::nothrow) CdpCoreAgent(&_bf_client, this, dir);
    if (_core_agent.load() == nullptr) return false;
    ProtectAgentDirectories(dir);
    if (!InitVolumeGroups()) return false;
    SendKernelCacheSettings();
    return true;
}

void CdpLinuxAgent::ProtectAgentDirectories(const char* dir) {
    const CdpCoreAgent* core_agent = _core_agent.load();
    const std::string dirs[] = {dir, core_agent->GetWorkDir(), core_agent->GetLogDir()};
    const std::vector<std::string> known = bl::BlTargetGuard::ProtectedDirectories();
    for (const std::string& d : dirs) {
        // Compared as exact text, so "/data" and "/data/" count as different directories.
        if (std::find(known.begin(), known.end(), d) == known.end()) bl::BlTargetGuard::AddProtectedDirectory(d);
    }
}

bool CdpLinuxAgent::InitVolumeGroups() {
    bl::BlLvmManager& lvm = bl::BlLvmManager::Instance();
    if (!lvm.Init(nullptr)) return false;
    // A failed scan does not stop the agent: a task rescans when it needs
    // the volume groups.
    if (lvm.ScanAllVolumeGroups()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "volume group scan found %zu volume groups",
                 lvm.GetVGList().size());
    } else {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "volume group scan failed; the agent starts without it");
    }
    return true;
}

namespace {

// The channel of the kernel-interface classes, noting whether any exchange
// got no answer at all, so that start-up can say so.
class AnswerWatchingChannel : public bl::IKernelChannel {
public:
    explicit AnswerWatchingChannel(const std::shared_ptr<bl::IKernelChannel>& inner)
        : _inner(inner), _unanswered(0) {}
    virtual int Exchange(const char* request, uint32_t request_len, char* reply, uint32_t reply_cap,
                         uint32_t timeout_ms) {
        // A null inner channel gives -1 and so counts as unanswered. Any result of 0 or more is an
        // answer, whatever the reply says.
        const int got = _inner ? _inner->Exchange(request, request_len, reply, reply_cap, timeout_ms) : -1;
        if (got < 0) ++_unanswered;
        return got;
    }
    int Unanswered() const { return _unanswered; }

private:
    std::shared_ptr<bl::IKernelChannel> _inner;
    int _unanswered;
};

}  // namespace

void CdpLinuxAgent::SendKernelCacheSettings() {
    const WardlenConfigService& config = WardlenConfigService::Instance();
    const int mode = config.GetCacheMode();
    const long long size = static_cast<long long>(config.GetCacheSize());
    std::shared_ptr<AnswerWatchingChannel> channel =
        std::make_shared<AnswerWatchingChannel>(bl::NewKernelChannel());
    bl::BlKernelSenderLinux sender(channel);
    // The results are not used: without the module, or with values it
    // refuses, the module keeps its own settings and the agent starts.
    sender.SetCacheMode(mode);
    sender.SetCacheSize(size);
    // One unanswered exchange is enough: if the mode is answered and the size is not, the warning
    // still names both.
    if (channel->Unanswered() > 0) {
        CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, "InitService", "", __FILE__, __LINE__, __FUNCTION__,
                  "cache mode %d and cache size %lld not delivered: the kernel module did not answer", mode, size);
    } else {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "cache mode %d and cache size %lld sent to the kernel module",
                 mode, size);
    }
}

// Runs before Init, so neither the configuration nor the core agent is available yet.
void CdpLinuxAgent::BeforeStart(int status) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "[BfService::BeforeStart] status:%d", status);
}

bool CdpLinuxAgent::Start() {
    CdpCoreAgent* core_agent = _core_agent.load();
    if (core_agent == nullptr) return false;
    // The gate and the core agent are ready before the client starts, or the first OnConnect could
    // be refused.
    _event_handler.OpenGate();
    core_agent->StartCoreAgent();
    if (!_bf_client.Start()) {
        // Leaves no core agent, so another Start returns false until Init has run again.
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
    // Must follow CancelAll and BeginStop: a callback blocked in a wait they end would never
    // leave, and this call would not return.
    _event_handler.WaitIdle();
    // Cleared before the delete, so GetCdpCoreAgent gives null rather than a pointer to a freed
    // object.
    _core_agent.store(nullptr);
    delete core_agent;
}

void CdpLinuxAgent::Stop() {
    DeleteCoreAgent();
    _bf_client.Stop();
    _bf_client.JoinThread();
}

}  // namespace cdp
