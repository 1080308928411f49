// A control-link body as the core agent takes it from the client framework:
// the event parses it into a message; an acknowledgement goes to the futures
// as the message handler sends it; a control message is read the way the
// handler reads it before acting (its header, then the start orders). The
// handler itself is not run on control messages, since a start order would
// start a task on this machine's disks.
#include <string>

#include "common/cdp_core_agent.h"
#include "common/cdp_message_handler.h"
#include "fuzz_support.h"
#include "protocol/json_message/cdp/cdp_json_message.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CCdpEvent event(SYS_SERVER_NET_DATA, reinterpret_cast<const char*>(data), static_cast<int>(size), 77);
    CCdpMessage* msg = event._msg;
    if (msg == nullptr) return 0;
    if (msg->_seq_num != 77) abort();
    if (msg->_data.size() > size) abort();
    switch (msg->_msg_header.type) {
        case OZM_MT_ACK:
            CCdpMessageHandler::HandleAckMsg(msg);
            break;
        case OZM_MT_CONTROL: {
            ozm::OzmCtrlMessage header;
            if (!header.Load(msg->_data)) break;
            cdp::CdpMsgC2AStartTask order;
            if (!order.Load(msg->_data)) break;
            cdp::CdpMsgC2AStartBackupTask backup;
            backup.Load(msg->_data);
            cdp::CdpMsgC2AStartRecoverTask recover;
            recover.Load(msg->_data);
            cdp::CdpMsgC2AStopTask stop;
            stop.Load(msg->_data);
            break;
        }
        default:
            break;
    }
    return 0;
}
