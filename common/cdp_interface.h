// A client for the control server's task-management requests: create,
// delete, start and stop tasks, query their status and details, and announce
// a storage move. Each request is one control-link body sent over a one-shot
// connection and answered by one acknowledgement. The agent itself does not
// use it; management tools do.
#ifndef WARDLEN_COMMON_CDP_INTERFACE_H
#define WARDLEN_COMMON_CDP_INTERFACE_H

#include <string>
#include <vector>

#include "protocol/json_message/cdp/cdp_web_message.h"

namespace ozm {
class OzmAckMsg;
class OzmJsonMessage;
}  // namespace ozm

namespace cdp {

class CdpInterface {
public:
    CdpInterface();
    virtual ~CdpInterface();

    // False, storing nothing, for an empty address or a negative port.
    // ack_timeout: seconds for a request (connect, authentication, send) and
    // as many for its whole answer; 0 takes the acknowledgement wait of the
    // agent's links (60 s unless changed).
    bool Init(int caller, const std::string& server_ip, int server_port, unsigned int ack_timeout,
              bool enable_auth);

    // Each returns 0, the acknowledgement's error code, or a transport code:
    // 342 not initialised, 1 the request could not be written, 240 no memory,
    // 24 sending failed or no reply, 26 no reply in time, 25 the reply was no
    // readable acknowledgement.
    int CdpCreateBackupTask(int& task_id, const std::string& task_name, const std::string& user_uuid,
                            const std::string& client_uuid, std::vector<int> volumes,
                            const std::string& storage_uuid, bool is_cdp, unsigned long start_time);
    int CdpCreateRecoveryTask(int& task_id, const std::string& task_name, const std::string& user_uuid,
                              const std::string& backup_client_uuid, unsigned int time_point,
                              const std::string& recover_client_uuid, std::vector<cdp::CdpWebRecoverVolume> volumes,
                              bool is_cdp, unsigned long start_time);
    int CdpDeleteTask(int task_id);
    int CdpStartTask(int task_id, int mode);
    int CdpStopTask(int task_id);
    // When the answer carries an error time, its error code goes to
    // error_code and the result is 0; otherwise the result is the error code.
    int CdpQueryTaskStatus(int task_id, int& status, int& error_code, unsigned int& error_time);
    int CdpQueryTaskDetails(int task_id, cdp::CdpTaskDetails& details);
    int CdpNotifyStorageMotion(const std::vector<std::string>& storage_list, const std::string& dest_client_uuid);

protected:
    // Frames `len` bytes of request text, sends them and loads the answer's
    // payload into `ack`.
    int _SendData(const char* data, int len, ozm::OzmAckMsg* ack);

private:
    bool IsUsable() const;
    // Saves the request and sends it; the answer goes to `ack`.
    int Request(ozm::OzmJsonMessage& request, ozm::OzmAckMsg* ack);

    int _caller;
    std::string _server_ip;
    int _server_port;
    unsigned int _ack_timeout;
    bool _enable_auth;
};

}  // namespace cdp

// Holds the core agent; its one operation has nothing to do.
class CdpCoreAgent;
class CCdpProtocolHandler {
public:
    explicit CCdpProtocolHandler(CdpCoreAgent* core_agent) : _core_agent(core_agent) {}
    int HandleProtocol(std::string) { return 0; }

private:
    CdpCoreAgent* _core_agent;
};

#endif  // WARDLEN_COMMON_CDP_INTERFACE_H
