/*
 * Turns each management call into one JSON request, sends it to the control server over a
 * connection of its own, and hands back the result. Init must have succeeded first, because the
 * public calls stop with a not-initialised code while the stored address or port is unusable. A
 * call fills a request object, stamps it through Prepare and passes it to Request, which writes it
 * as text for _SendData to frame, send and check. A non-zero result from Request is returned as it
 * is; otherwise the result comes from the loaded acknowledgement. The stored settings are the only
 * state shared between calls.
 */
#include "common/cdp_interface.h"

#include <cstdlib>
#include <cstring>

#include "bfclient2/bf_sclient.h"
#include "common/cdp_frame.h"
#include "define/ozm_common_error.h"
#include "libbasic/bl_log.h"
#include "protocol/json_message/ozm_ctrl_message.h"

namespace cdp {

namespace {

// This value goes into the JSON control header, while the two message types below go into the
// binary header in front of the JSON. They are separate number spaces.
const int kControlTypeRequest = 1;
const int kMsgTypeControl = 2;
const int kMsgTypeAck = 3;

// Control codes of the management requests.
const int kCodeCreateTask = 2;
// These codes tell the server which operation a body asks for, so a request class and its code
// must be changed together.
const int kCodeDeleteTask = 3;
const int kCodeStartTask = 4;
const int kCodeStopTask = 5;
const int kCodeQueryTaskStatus = 12;
const int kCodeQueryTaskDetails = 13;
const int kCodeNotifyStorageMotion = 16;

// The sequence can stay 0 because a connection carries one request and one answer, so _SendData
// has nothing to match and does not compare it.
void Prepare(ozm::OzmCtrlMessage& message, int control_code) {
    message.SetCtrlType(kControlTypeRequest);
    message.SetSequence(0);
    message.SetCtrlCode(control_code);
}

// Frees the one-shot client's answer block.
struct AnswerScope {
    // The client stores its answer pointer here through &answer.data. It stays null when no answer
    // came, and free accepts null, so the destructor needs no check.
    void* data = nullptr;
    ~AnswerScope() { free(data); }
};

}  // namespace

// Port -1 and the empty address keep IsUsable false until Init succeeds.
CdpInterface::CdpInterface() : _caller(0), _server_port(-1), _ack_timeout(0), _enable_auth(false) {}

CdpInterface::~CdpInterface() {}

// Only stores settings; no connection is opened here. The check comes before the first assignment,
// so a refused second call leaves the earlier settings complete and usable.
bool CdpInterface::Init(int caller, const std::string& server_ip, int server_port, unsigned int ack_timeout,
                        bool enable_auth) {
    if (server_ip.empty() || server_port < 0) return false;
    _caller = caller;
    _server_ip = server_ip;
    _server_port = server_port;
    // The one-shot client gives 0 its meaning: the acknowledgement wait of
    // the agent's own links.
    _ack_timeout = ack_timeout;
    _enable_auth = enable_auth;
    return true;
}

bool CdpInterface::IsUsable() const { return !_server_ip.empty() && _server_port >= 0; }

// Result 1 means the request could not be turned into text and nothing was sent. The text lives in
// this frame, which is long enough because _SendData copies it into its own buffer.
int CdpInterface::Request(ozm::OzmJsonMessage& request, ozm::OzmAckMsg* ack) {
    std::string text;
    if (!request.Save(text)) return 1;
    return _SendData(text.data(), static_cast<int>(text.size()), ack);
}

int CdpInterface::CdpCreateBackupTask(int& task_id, const std::string& task_name, const std::string& user_uuid,
                                      const std::string& client_uuid, std::vector<int> volumes,
                                      const std::string& storage_uuid, bool is_cdp, unsigned long start_time) {
    if (!IsUsable()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Cdp interface is not init.");
        return OZM_ERROR_OBJECT_NOT_INIT;
    }
    CdpWebMsgCreateBackupTask request;
    Prepare(request, kCodeCreateTask);
    request.SetTaskName(task_name);
    request.SetUserUUID(user_uuid);
    request.SetClientUUID(client_uuid);
    request.SetCdp(is_cdp);
    // Backup and recovery creation share one control code, so the task type separates them: 1
    // here, 2 in CdpCreateRecoveryTask.
    request.SetTaskType(1);
    request.SetStartTime(start_time);
    request.SetVolumes(volumes);
    request.SetStorageUUID(storage_uuid);
    CdpMsgCreateTaskAck ack;
    const int rc = Request(request, &ack);
    // On a transport failure the acknowledgement was not loaded, so task_id keeps the caller's
    // value.
    if (rc != 0) return rc;
    // Written even when the acknowledgement carries an error code, so a caller must look at the
    // result before using the id.
    task_id = ack.GetTaskID();
    return ack.GetErrorCode();
}

int CdpInterface::CdpCreateRecoveryTask(int& task_id, const std::string& task_name, const std::string& user_uuid,
                                        const std::string& backup_client_uuid, unsigned int time_point,
                                        const std::string& recover_client_uuid,
                                        std::vector<cdp::CdpWebRecoverVolume> volumes, bool is_cdp,
                                        unsigned long start_time) {
    if (!IsUsable()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Cdp interface is not init.");
        return OZM_ERROR_OBJECT_NOT_INIT;
    }
    CdpWebMsgCreateRecoverTask request;
    Prepare(request, kCodeCreateTask);
    request.SetTaskName(task_name);
    request.SetUserUUID(user_uuid);
    request.SetBackupClientUUID(backup_client_uuid);
    request.SetTimePoint(time_point);
    request.SetRecoverClientUUID(recover_client_uuid);
    request.SetCdp(is_cdp);
    request.SetTaskType(2);
    // Recover type, object type and rebuild are fixed for recoveries created here; callers cannot
    // choose them.
    request.SetRecoverType(1);
    request.SetObjectType(0);
    request.SetRebuild(0);
    request.SetStartTime(start_time);
    request.SetVolumes(volumes);
    CdpMsgCreateTaskAck ack;
    const int rc = Request(request, &ack);
    if (rc != 0) return rc;
    task_id = ack.GetTaskID();
    return ack.GetErrorCode();
}

int CdpInterface::CdpDeleteTask(int task_id) {
    if (!IsUsable()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Cdp interface is not init.");
        return OZM_ERROR_OBJECT_NOT_INIT;
    }
    CdpWebMsgDeleteTask request;
    Prepare(request, kCodeDeleteTask);
    request.SetTaskID(task_id);
    ozm::OzmAckMsg ack;
    const int rc = Request(request, &ack);
    // A transport code takes precedence, since the acknowledgement's own code means something only
    // after it has loaded.
    return rc != 0 ? rc : ack.GetErrorCode();
}

int CdpInterface::CdpStartTask(int task_id, int mode) {
    if (!IsUsable()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Cdp interface is not init.");
        return OZM_ERROR_OBJECT_NOT_INIT;
    }
    CdpWebMsgStartTask request;
    Prepare(request, kCodeStartTask);
    request.SetTaskID(task_id);
    // The mode is passed on unchecked; whether it is accepted shows in the acknowledgement's error
    // code.
    request.SetTaskMode(mode);
    ozm::OzmAckMsg ack;
    const int rc = Request(request, &ack);
    return rc != 0 ? rc : ack.GetErrorCode();
}

int CdpInterface::CdpStopTask(int task_id) {
    if (!IsUsable()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Cdp interface is not init.");
        return OZM_ERROR_OBJECT_NOT_INIT;
    }
    CdpWebMsgStopTask request;
    Prepare(request, kCodeStopTask);
    request.SetTaskID(task_id);
    ozm::OzmAckMsg ack;
    const int rc = Request(request, &ack);
    return rc != 0 ? rc : ack.GetErrorCode();
}

// Two kinds of failure share the acknowledgement's one error code, and the error time tells them
// apart. With time 1000 and code 7, error_code becomes 7 and the result is 0. With time 0 and code
// 7, the result is 7 and error_code is left untouched, so a caller should initialise it.
int CdpInterface::CdpQueryTaskStatus(int task_id, int& status, int& error_code, unsigned int& error_time) {
    if (!IsUsable()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Cdp interface is not init.");
        return OZM_ERROR_OBJECT_NOT_INIT;
    }
    CdpWebMsgQueryTaskStatus request;
    Prepare(request, kCodeQueryTaskStatus);
    request.SetTaskID(task_id);
    CdpWebMsgQueryTaskStatusAck ack;
    const int rc = Request(request, &ack);
    if (rc != 0) return rc;
    status = ack.GetTaskStatus();
    error_time = ack.GetErrorTime();
    if (ack.GetErrorTime() != 0) {
        // The task's own failure, with its time: the query itself succeeded.
        error_code = ack.GetErrorCode();
        return 0;
    }
    return ack.GetErrorCode();
}

int CdpInterface::CdpQueryTaskDetails(int task_id, cdp::CdpTaskDetails& details) {
    if (!IsUsable()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Cdp interface is not init.");
        return OZM_ERROR_OBJECT_NOT_INIT;
    }
    CdpWebMsgQueryTaskDetails request;
    Prepare(request, kCodeQueryTaskDetails);
    request.SetTaskID(task_id);
    CdpWebMsgQueryTaskDetailsAck ack;
    const int rc = Request(request, &ack);
    if (rc != 0) return rc;
    // The loaded acknowledgement is written back to text only for the trace line, so the log shows
    // what was understood and not the raw bytes.
    std::string text;
    ack.Save(text);
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Ack:%s", text.c_str());
    // Overwritten before the error code is returned, so a non-zero code from the server still
    // replaces the caller's details.
    details = ack.GetTaskDetails();
    return ack.GetErrorCode();
}

int CdpInterface::CdpNotifyStorageMotion(const std::vector<std::string>& storage_list,
                                         const std::string& dest_client_uuid) {
    if (!IsUsable()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Cdp interface is not init.");
        return OZM_ERROR_OBJECT_NOT_INIT;
    }
    CdpWebNotifyStorageMotion request;
    Prepare(request, kCodeNotifyStorageMotion);
    request.SetDestClientUUID(dest_client_uuid);
    request.SetStorageList(storage_list);
    ozm::OzmAckMsg ack;
    const int rc = Request(request, &ack);
    return rc != 0 ? rc : ack.GetErrorCode();
}

// The outgoing block is the module header, the message header and then the JSON text. The reply
// has the same layout and is checked from the outside in: total size, header fields, payload
// length, then JSON. A result of 0 says only that the acknowledgement loaded; its error code is
// left to the caller.
int CdpInterface::_SendData(const char* data, int len, ozm::OzmAckMsg* ack) {
    // A negative length would become a huge size_t in the allocation below.
    if (len < 0) return OZM_ERROR_NETWORK_SEND_FAILED;
    const size_t head_len = sizeof(OzmModuleHeader) + sizeof(OzmMsgHeader);
    char* buffer = static_cast<char*>(malloc(static_cast<size_t>(len) + head_len));
    if (buffer == nullptr) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "malloc error");
        return OZM_ERROR_MEMORY_ALLOC_FAILED;
    }
    OzmModuleHeader module;
    memset(&module, 0, sizeof(module));
    module.module_version = OZM_MV_0_1;
    module.module_type = OZM_MT_CDP;
    // Only the low byte of the caller fits the field: 258 (0x102) is sent as 2.
    module.source = static_cast<uint8_t>(_caller & 0xff);
    module.destination = OZM_CT_CDP_CONTROL_SERVER;
    // The two lengths differ on purpose. For 100 bytes of text message.len is 100, while body_len
    // also counts the message header.
    module.body_len = len + static_cast<int>(sizeof(OzmMsgHeader));
    OzmMsgHeader message;
    message.type = kMsgTypeControl;
    message.len = len;
    memcpy(buffer, &module, sizeof(module));
    memcpy(buffer + sizeof(module), &message, sizeof(message));
    if (len > 0) memcpy(buffer + head_len, data, static_cast<size_t>(len));

    // Declared outside the client's block so that the answer outlives the client, and freed on
    // each return path below.
    AnswerScope answer;
    int answer_len = 0;
    int rc;
    bool timed_out = false;
    {
        // The block ends the client's life before the send buffer is freed. IsTimedOut has to be
        // asked inside it, while the client still exists.
        fw::BfSClient client(_server_ip.c_str(), _server_port, _ack_timeout, _enable_auth);
        rc = client.SendData(buffer, len + static_cast<int>(head_len), &answer.data, &answer_len);
        // A connect, authentication or send that ran out of time is a
        // time-out too, not a refused send.
        timed_out = rc != fw::BfSClient::BF_SHORT_CLIENT_OK && client.IsTimedOut();
    }
    free(buffer);
    // Time-outs are sorted out first, otherwise they would be reported as a failed send by the
    // next line.
    if (rc == fw::BfSClient::BF_SHORT_CLIENT_ERROR_ACK_TIMEOUT || timed_out) return OZM_ERROR_NETWORK_TIMEOUT;
    if (rc != fw::BfSClient::BF_SHORT_CLIENT_OK) return OZM_ERROR_NETWORK_SEND_FAILED;
    if (answer.data == nullptr) return OZM_ERROR_NETWORK_SEND_FAILED;

    const char* reply = static_cast<const char*>(answer.data);
    // Both headers must have arrived in full before they are copied out, or the copies would read
    // past the answer.
    if (answer_len < static_cast<int>(head_len)) return OZM_ERROR_NETWORK_RECV_FAILED;
    OzmModuleHeader reply_module;
    OzmMsgHeader reply_message;
    // Copied into local structures because the answer is a plain byte block with no promise of
    // alignment for the header types.
    memcpy(&reply_module, reply, sizeof(reply_module));
    memcpy(&reply_message, reply + sizeof(reply_module), sizeof(reply_message));
    if (reply_module.body_len < static_cast<int>(sizeof(OzmMsgHeader)) || reply_message.type != kMsgTypeAck) {
        return OZM_ERROR_NETWORK_RECV_FAILED;
    }
    // The payload is read only within the answer: a message length that
    // claims more bytes than arrived (or fewer than none) is refused.
    const int payload_room = answer_len - static_cast<int>(head_len);
    if (reply_message.len < 0 || reply_message.len > payload_room) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Bad ack message: length %d, %d bytes arrived",
                 reply_message.len, payload_room);
        return OZM_ERROR_NETWORK_RECV_FAILED;
    }
    // Built with an explicit length because the payload need not end in a zero byte. A length of 0
    // gives an empty text, which Load then judges.
    const std::string payload(reply + head_len, static_cast<size_t>(reply_message.len));
    if (ack == nullptr || !ack->Load(payload)) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Bad ack message:%s", payload.c_str());
        return OZM_ERROR_NETWORK_RECV_FAILED;
    }
    return 0;
}

}  // namespace cdp
