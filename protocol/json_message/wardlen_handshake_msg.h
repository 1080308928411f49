// The handshake that opens every link of the agent (frame message type 1) and
// the control server's answer to it.
#ifndef WARDLEN_PROTOCOL_JSON_MESSAGE_WARDLEN_HANDSHAKE_MSG_H
#define WARDLEN_PROTOCOL_JSON_MESSAGE_WARDLEN_HANDSHAKE_MSG_H

#include <cstdint>
#include <string>

#include "protocol/json_message/ozm_ctrl_message.h"
#include "protocol/json_message/ozm_json_message.h"

namespace cdp {

// Keys "sequence", "client_uuid", "client_name", "cache_volume" and
// "first_connection" (a JSON boolean, the only one Load requires).
class WardlenHandshakeMsg : public ozm::OzmJsonMessage {
public:
    WardlenHandshakeMsg();
    virtual ~WardlenHandshakeMsg();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    uint64_t GetSequence() const { return _sequence_num; }
    void SetSequence(uint64_t sequence) { _sequence_num = sequence; }
    const std::string& GetClientUUID() const { return _client_uuid; }
    void SetClientUUID(const char* uuid) { _client_uuid = uuid != nullptr ? uuid : ""; }
    const std::string& GetClientName() const { return _client_name; }
    void SetClientName(const char* name) { _client_name = name != nullptr ? name : ""; }
    bool IsFirstConnection() const { return _is_first_connection; }
    void SetFirstConnection(bool first_conn) { _is_first_connection = first_conn; }
    const std::string& GetCacheVolume() const { return _cache_volume; }
    void SetCacheVolume(const std::string& volume_name) { _cache_volume = volume_name; }

private:
    uint64_t _sequence_num;
    std::string _client_uuid;
    std::string _client_name;
    std::string _cache_volume;
    bool _is_first_connection;
};

// The acknowledgement header plus "server_status" (0 when absent); the
// handshake counts as accepted when both the error code and the status are 0.
class CdpMsgAgentHandshakeAck : public ozm::OzmAckMsg {
public:
    CdpMsgAgentHandshakeAck();
    virtual ~CdpMsgAgentHandshakeAck();

    bool Load(const std::string& json_str) override;
    bool Save(std::string& json_str) override;

    int GetServerStatus() const { return _server_status; }
    void SetServerStatus(int status) { _server_status = status; }

private:
    int _server_status;
};

}  // namespace cdp

#endif  // WARDLEN_PROTOCOL_JSON_MESSAGE_WARDLEN_HANDSHAKE_MSG_H
