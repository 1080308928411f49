// What the control server asks: control codes (refresh, start, stop, and
// real-time transfer with task mode 4) answered with acknowledgements, and
// acknowledgements that complete the waiting futures. Control messages run
// on the core thread; acknowledgements on the client framework's workers.
#ifndef WARDLEN_COMMON_CDP_MESSAGE_HANDLER_H
#define WARDLEN_COMMON_CDP_MESSAGE_HANDLER_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/json_message/cdp/cdp_json_message.h"

class CdpCoreAgent;
class CCdpMessage;
class CCdpTask;

enum B2CTaskControlCode {
    BC_TASK_RFRESH = 1,
    BC_TASK_START = 2,
    BC_TASK_STOP = 3,
};

class CCdpMessageHandler {
public:
    explicit CCdpMessageHandler(CdpCoreAgent* core_agent) : _core_agent(core_agent) {}

    int HandleMessage(CCdpMessage* msg);
    // Needs no core agent: only the futures are touched. 0 when a waiter took
    // the acknowledgement, else 1.
    static int HandleAckMsg(CCdpMessage* msg);
    int HandleCtlMsg(CCdpMessage* msg);

    int TaskStart(CCdpMessage* msg, unsigned long& start_time);
    int TaskStartBackup(CCdpMessage* msg, unsigned long& start_time);
    int TaskStartRecover(CCdpMessage* msg, unsigned long& start_time);
    int NewBackupTask(const cdp::CdpMsgC2AStartBackupTask& order, unsigned long& start_time);
    int NewRecorverTask(cdp::CdpMsgC2AStartRecoverTask order, unsigned long& start_time);
    int TaskStop(const std::string& body);
    int TaskStopBackup(const std::string& body) { return TaskStop(body); }
    int TaskStopRecover(const std::string& body) { return TaskStop(body); }
    int TaskStartKernelSend(int task_id, uint64_t seq);
    int TaskStopKernelSend(int task_id);
    int TaskStartAck(uint64_t seq, int error_code, uint64_t start_time);
    int CtlAck(uint64_t seq, int error_code);

    // Checks of what an order names, made when it arrives, before anything is
    // started or stopped. A volume name as a device name: not empty, no
    // "..", no leading '/' or '-', only a device name's characters, and its
    // device path resolving to a block device under /dev.
    // `device`, when given, receives the block device's number.
    static bool IsValidOrderVolume(const std::string& name, const std::string& device_path,
                                   dev_t* device = nullptr);
    // A recovery target's device path as an order may name it: not there
    // yet (a rebuild may make it), or a block device. Anything else that
    // exists (a character device, a file, a directory) is refused, as is a
    // path that cannot be examined.
    static bool IsPossibleTarget(const std::string& device_path);
    // Most volumes one backup order may name.
    static const size_t kMaxOrderVolumes = 250;
    // A backup order's volume list as the module can monitor it: at most
    // kMaxOrderVolumes names (else 7034), each a valid volume, no block
    // device twice (two names for one device included), and no two that
    // share blocks (a disk and its partition, an LV and its physical volume),
    // since the module credits each write to one device only (else 250).
    // 0 when the list may be monitored.
    static int CheckOrderVolumes(int task_id, const std::vector<std::string>& names);
    // A data server as the module's fields and the data link take it: IPv4
    // dotted text and a port from 1 to 65,535.
    static bool IsValidOrderServer(const std::string& ip, int port);
    // The same for the data server an order names, with a warning line when
    // it is refused.
    static bool IsOrderServerAccepted(const cdp::CdpMsgC2AStartTask& order);
    // The device path of a volume name: "/dev/", then "mapper/" when the name
    // holds '-', then the name.
    static std::string VolumePathOf(const std::string& name);

private:
    // Stops, removes and deletes the task the manager holds, if any.
    void DropCurrentTask();
    // Frames the reply as an acknowledgement and sends it with the request's
    // packet sequence number.
    int SendReply(uint64_t seq, ozm::OzmAckMsg& reply);
    // Replaces the current task with `task` and starts it.
    int StartNewTask(CCdpTask* task, unsigned long& start_time);

    CdpCoreAgent* _core_agent;
};

#endif  // WARDLEN_COMMON_CDP_MESSAGE_HANDLER_H
