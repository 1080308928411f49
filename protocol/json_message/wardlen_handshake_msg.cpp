/*
 * Moves the agent's handshake and the answer to it between JSON text and typed fields. Loading
 * lets the base class parse first and then copies members out of the shared root; saving puts the
 * fields into that root and then has the base class write it as text. The bodies run inside
 * Guarded, so an exception ends as a logged false.
 */
#include "protocol/json_message/wardlen_handshake_msg.h"

namespace cdp {

WardlenHandshakeMsg::WardlenHandshakeMsg() : _sequence_num(0), _is_first_connection(false) {}

WardlenHandshakeMsg::~WardlenHandshakeMsg() {}

bool WardlenHandshakeMsg::Load(const std::string& json_str) {
    return Guarded("WardlenHandshakeMsg::Load", [&]() {
        // Unusable text returns here, before a field is touched, so the previous message's values
        // stay.
        if (!OzmJsonMessage::Load(json_str)) return false;
        // A getter leaves its target alone when the member is missing or of another type; clearing
        // keeps an earlier message's value from surviving in a reused object.
        if (!GetString("client_uuid", _client_uuid)) _client_uuid.clear();
        if (!GetString("client_name", _client_name)) _client_name.clear();
        if (!GetString("cache_volume", _cache_volume)) _cache_volume.clear();
        unsigned long sequence = 0;
        _sequence_num = GetNum<unsigned long>("sequence", sequence) ? sequence : 0;
        // Every other field is read first; the flag alone decides the result.
        return GetBool("first_connection", _is_first_connection);
    });
}

bool WardlenHandshakeMsg::Save(std::string& json_str) {
    return Guarded("WardlenHandshakeMsg::Save", [&]() {
        PutString("client_uuid", _client_uuid);
        PutString("client_name", _client_name);
        PutNum<unsigned long>("sequence", _sequence_num);
        PutBool("first_connection", _is_first_connection);
        PutString("cache_volume", _cache_volume);
        return OzmJsonMessage::Save(json_str);
    });
}

CdpMsgAgentHandshakeAck::CdpMsgAgentHandshakeAck() : _server_status(0) {}

CdpMsgAgentHandshakeAck::~CdpMsgAgentHandshakeAck() {}

bool CdpMsgAgentHandshakeAck::Load(const std::string& json_str) {
    return Guarded("CdpMsgAgentHandshakeAck::Load", [&]() {
        if (!OzmAckMsg::Load(json_str)) return false;
        // An absent status has to become 0 explicitly, or a reused object would keep the last one.
        if (!GetNum<int>("server_status", _server_status)) _server_status = 0;
        return true;
    });
}

bool CdpMsgAgentHandshakeAck::Save(std::string& json_str) {
    return Guarded("CdpMsgAgentHandshakeAck::Save", [&]() {
        PutNum<int>("server_status", _server_status);
        return OzmAckMsg::Save(json_str);
    });
}

}  // namespace cdp
