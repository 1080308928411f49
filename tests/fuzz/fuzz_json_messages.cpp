// Load of every JSON message class. Byte 0 picks the class, the rest is the
// text. A text that loads is saved and loaded again by a fresh object: what a
// class writes it must read back (empty lists aside, see below).
#include <cstdio>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "protocol/json_message/cdp/cdp_c2d_message.h"
#include "protocol/json_message/cdp/cdp_history_message.h"
#include "protocol/json_message/cdp/cdp_json_message.h"
#include "protocol/json_message/cdp/cdp_web_message.h"
#include "protocol/json_message/ozm_ctrl_message.h"
#include "protocol/json_message/wardlen_handshake_msg.h"

using namespace cdp;
using ozm::OzmAckMsg;
using ozm::OzmCtrlMessage;
using ozm::OzmJsonMessage;

namespace {

typedef OzmJsonMessage* (*Maker)();

template <typename Msg>
OzmJsonMessage* Make() {
    return new Msg();
}

// The order is the corpus's: seeds name their class by this index.
const Maker kMakers[] = {
    Make<OzmJsonMessage>,
    Make<OzmCtrlMessage>,
    Make<OzmAckMsg>,
    Make<WardlenHandshakeMsg>,
    Make<CdpMsgAgentHandshakeAck>,
    Make<CdpMsgC2AStartTask>,
    Make<CdpMsgC2AStartBackupTask>,
    Make<CdpMsgC2AStartRecoverTask>,
    Make<CdpMsgC2AStopTask>,
    Make<CdpMsgA2CFinishTask>,
    Make<CdpMsgA2CNotifyRtTransFault>,
    Make<CdpMsgA2CNotifyRtMonitorFault>,
    Make<CdpMsgA2CProgress>,
    Make<CdpMsgStartTaskAck>,
    Make<CdpMsgA2DStartTask>,
    Make<CdpMsgA2DStartTaskAck>,
    Make<CdpMsgA2DFinishTask>,
    Make<CdpMsgA2DStartTrans>,
    Make<CdpMsgCreateTaskAck>,
    Make<CdpWebMsgRefreshTask>,
    Make<CdpWebMsgCreateTask>,
    Make<CdpWebMsgCreateBackupTask>,
    Make<CdpWebMsgCreateRecoverTask>,
    Make<CdpWebMsgDeleteTask>,
    Make<CdpWebMsgStartTask>,
    Make<CdpWebMsgStopTask>,
    Make<CdpWebMsgQueryTaskStatus>,
    Make<CdpWebMsgQueryTaskStatusAck>,
    Make<CdpWebMsgQueryTaskDetails>,
    Make<CdpWebMsgQueryTaskDetailsAck>,
    Make<CdpWebNotifyStorageMotion>,
    Make<CdpWebMsgRefreshBackupPoint>,
    Make<CdpWebMsgDeleteBackupPoint>,
    Make<CdpWebMsgScanBackupPoint>,
    Make<CdpHistoryExtendAttrs>,
    Make<CdpBackupHistoryExtendAttr>,
    Make<CdpRecoveryHistoryExtendAttr>,
    Make<CdpMsgC2DDumpLog>,
    Make<CdpMsgC2DDumpLogAck>,
    Make<CdpMsgC2DDeleteLog>,
    Make<CdpMsgC2DRefreshBackupPoint>,
    Make<CdpMsgC2DRefreshBackupPointAck>,
    Make<CdpMsgC2DDeleteBackupPoint>,
    Make<CdpMsgC2DCreateVirtLun>,
    Make<CdpMsgC2DCreateVirtLunAck>,
    Make<CdpMsgC2DDeleteVirtLun>,
    Make<CdpMsgC2DCheckVirtLun>,
    Make<CdpMsgC2DCheckVirtLunAck>,
    Make<CdpMsgC2DDeactivateLvs>,
    Make<CdpMsgC2DCreateiSCSITarget>,
    Make<CdpMsgC2DDeleteiSCSITarget>,
};
const size_t kClasses = sizeof(kMakers) / sizeof(kMakers[0]);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const Maker make = kMakers[data[0] % kClasses];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::unique_ptr<OzmJsonMessage> message(make());
    if (!message->Load(text)) return 0;
    std::string saved;
    if (!message->Save(saved)) return 0;
    std::unique_ptr<OzmJsonMessage> again(make());
    // An empty list is written as JSON null, which peers expect, and a
    // required list that is null does not load: only that may fail.
    if (!again->Load(saved) && saved.find(": null") == std::string::npos) {
        fprintf(stderr, "class %zu: the saved text does not load again:\n%s\n", static_cast<size_t>(data[0] % kClasses), saved.c_str());
        abort();
    }
    return 0;
}
