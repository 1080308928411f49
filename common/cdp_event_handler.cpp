/*
 * Routes one control-link event at a time: parsed data goes to a message handler created for that
 * call, and link changes act on task 0 of the task manager. A connect sends a handshake and blocks
 * the calling thread until it is acknowledged, times out or is cut short. Its outcome either stops
 * the task or ties it to the new connection. A later close or error counts against the task only
 * if it carries the generation stored by that step. The first-connection flag is shared by the
 * whole process, not kept per handler.
 */
#include "common/cdp_event_handler.h"

#include <atomic>
#include <cstdint>

#include "common/cdp_core_agent.h"
#include "common/cdp_message_handler.h"
#include "common/cdp_task_manager.h"
#include "common/config/wardlen_config_service.h"
#include "common/futuretask/future_task.h"
#include "define/ozm_common_error.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_timeouts.h"
#include "protocol/json_message/wardlen_handshake_msg.h"

namespace {
// Cleared when the first handshake message is built, whether or not it is
// then sent or acknowledged.
std::atomic<bool> g_first_connection{true};
}  // namespace

// The low 32 bits of an object's address, as the log lines print it.
static unsigned int AddressText(const void* object) {
    // The cast goes through uintptr_t because a pointer cannot be static_cast to an integer. On a
    // 64-bit build the upper half is dropped, so two objects can print the same text.
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(object));
}

bool CCdpEventHandler::IsFirstConnection() { return g_first_connection.load(); }

// A null event, data that did not parse and an unlisted type such as 2003 all return 0, so 0 does
// not prove that anything was handled. The event is not deleted here.
int CCdpEventHandler::HandleEvent(CCdpEvent* evt) {
    if (evt == nullptr) return 0;
    switch (evt->_event_type) {
        case SYS_SERVER_NET_DATA:
            if (evt->_msg == nullptr) return 0;
            return CCdpMessageHandler(_core_agent).HandleMessage(evt->_msg);
        case SYS_SERVER_NET_CONNECT:
            return HandleCtlLinkConnect(evt);
        case SYS_SERVER_NET_ERROR:
            return HandleCtlLinkError(evt);
        case SYS_SERVER_NET_CLOSE:
            return HandleCtlLinkClose(evt);
        default:
            return 0;
    }
}

int CCdpEventHandler::HandleCtlLinkConnect(CCdpEvent* evt) {
    const cdp::WardlenConfigService& config = cdp::WardlenConfigService::Instance();
    cdp::WardlenHandshakeMsg handshake;
    const uint64_t seq = CFutureManager::ins()->GenTaskSeqnum();
    handshake.SetSequence(seq);
    handshake.SetClientUUID(config.GetHostUUID().c_str());
    handshake.SetClientName(config.GetHostName().c_str());
    // The exchange reads and clears the flag in one atomic step, so only one handshake per process
    // can carry true, even if two were built at once.
    handshake.SetFirstConnection(g_first_connection.exchange(false));
    handshake.SetCacheVolume(GetVolumeName(config.GetMonitorBuffer()));
    std::string json;
    handshake.Save(json);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "send control link Handshake:%s", json.c_str());

    int result = 0;
    // Starts as a refusal: an acknowledgement with status 0 whose data does not load leaves -1
    // here, and the task is then stopped as if the server had said no.
    int server_status = -1;
    {
        // Registered before sending, so an acknowledgement that comes at once
        // is not lost.
        CFutureTask future(seq);
        // Known before sending, so a close of this connection from now on
        // ends the wait.
        _core_agent->SetPendingHandshake(seq, evt != nullptr ? evt->_conn_generation : 0);
        const std::string body =
            CCdpMessage::ConstruckMessageWithoutFwHeader(OZM_MT_HANDSHAKE, json.data(), static_cast<int>(json.size()));
        // The send itself carries sequence 0. The number the future waits for travels inside the
        // JSON, set by SetSequence above, so the two must come from the same seq.
        if (body.empty() || !_core_agent->SendData(0, body.data(), static_cast<int>(body.size()))) {
            result = OZM_ERROR_CDP_CTLLINK_FAILED;
        } else {
            CCdpProtAck* ack = future.get(bl::BlTimeouts::AckWaitMs());
            if (ack == nullptr) {
                result = OZM_ERROR_CDP_WAITACK_TIMEOUT;
            } else {
                result = ack->_status;
                if (result == 0) {
                    cdp::CdpMsgAgentHandshakeAck handshake_ack;
                    if (handshake_ack.Load(ack->_data)) server_status = handshake_ack.GetServerStatus();
                }
            }
        }
        // Reached on the failure paths too, and before the future goes out of scope, so a
        // handshake that is over does not stay registered as pending.
        _core_agent->ClearPendingHandshake();
    }
    // An outcome queued before this connection may have been dropped with
    // the client framework's queues: the server hears it again now that it
    // has accepted the agent.
    if (result == 0 && server_status == 0 && evt != nullptr) _core_agent->ResendLostOutcome(evt->_conn_generation);

    CCdpTask* task = CCdpTaskManager::Instance().GetTask(0);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "task = %x, handshake ack: %d, server status: %d",
             AddressText(task), result, server_status);
    if (task == nullptr) return result;
    // Both values must be 0: result covers sending and the acknowledgement, server_status the
    // answer inside it. On this path the task keeps its old connection time and generation.
    if (result != 0 || server_status != 0) {
        task->StopTask();
        return result;
    }
    task->_connect_time = evt != nullptr ? evt->_conn_time : 0;
    // From here on, losses of older connections no longer match. With the task at generation 3 and
    // connection 4 accepted, a close of 3 still waiting in the queue is skipped, while a close of
    // 4 marks the link as failed.
    task->_connect_generation = evt != nullptr ? evt->_conn_generation : 0;
    task->SetCtlLinkError(0);
    return result;
}

int CCdpEventHandler::HandleCtlLinkClose(CCdpEvent* evt) { return HandleLinkLoss(evt, true); }

int CCdpEventHandler::HandleCtlLinkError(CCdpEvent* evt) { return HandleLinkLoss(evt, false); }

// Shared by close and error, which differ only in how a skipped event is logged. It returns 0 even
// when the link is marked as failed; the failure is passed on through the task's link error.
int CCdpEventHandler::HandleLinkLoss(CCdpEvent* evt, bool is_close) {
    CCdpTask* task = CCdpTaskManager::Instance().GetTask(0);
    if (task == nullptr || evt == nullptr) return 0;
    const char* event_name = is_close ? "HandleCtlLinkClose" : "HandleCtlLinkError";
    // Connections are told apart by generation: two can start within the
    // same second, and their connect times are then equal.
    if (evt->_conn_generation == task->_connect_generation) {
        CommonLog(bl::BL_LOG_WARN, bl::BL_LOG_MODULE_SYSTEM, event_name,
                  OZM_ERROR_TO_STRING(OZM_ERROR_CDP_CTLLINK_FAILED, OZM_ERROR_LANG_EN), __FILE__, __LINE__,
                  __FUNCTION__, "task =%x handle ctl link error.", AddressText(task));
        task->SetCtlLinkError(OZM_ERROR_CDP_CTLLINK_FAILED);
        return 0;
    }
    if (is_close) {
        CommonLog(bl::BL_LOG_INFO, bl::BL_LOG_MODULE_SYSTEM, event_name, OZM_ERROR_TO_STRING(0, OZM_ERROR_LANG_EN),
                  __FILE__, __LINE__, __FUNCTION__, "task =%x skip ctl link error for new connection[old:%lld, new:%lld].",
                  AddressText(task), static_cast<long long>(evt->_conn_time),
                  static_cast<long long>(task->_connect_time));
    } else {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "task =%x skip ctl link error for new connection[old:%lld, new:%lld].",
                 AddressText(task), static_cast<long long>(evt->_conn_time),
                 static_cast<long long>(task->_connect_time));
    }
    return 0;
}

std::string GetVolumeName(const std::string& path) {
    std::string name;
    // Tested before the plain "/dev/" case, because a mapper path contains "/dev/" as well and
    // would otherwise become "mapper-vg-lv".
    if (path.find("/dev/mapper/") != std::string::npos) {
        name = path.substr(path.rfind('/') + 1);
    } else if (path.find("/dev/") == std::string::npos) {
        name = path;
    } else {
        // Cuts the five characters of "/dev/"; the bare prefix alone gives an empty name.
        name = path.size() > 5 ? path.substr(5) : std::string();
    }
    // Applies to all three cases, so a plain directory such as "/data/buf" comes out as
    // "-data-buf", with its leading slash replaced too.
    for (std::string::size_type i = 0; i < name.size(); ++i) {
        if (name[i] == '/') name[i] = '-';
    }
    return name;
}
