// The one-shot client: sends one framed request to a server and, when asked,
// reads one answer. No threads, no queues. It connects over TCP (IPv4 or
// IPv6) or over a unix socket, authenticates once per connection when
// encryption is enabled, enciphers the first 48 bytes of bodies of 48 bytes
// or more, and reports the outcome as a BfSClientError code.
//
// One object serves one thread at a time; the connection made by the first
// SendData stays open for the next ones until the object is destroyed, or
// until a request or its answer fails (or times out), which closes it: the
// next request connects afresh.
#ifndef BFCLIENT2_BF_SCLIENT_H
#define BFCLIENT2_BF_SCLIENT_H

#include <cstdint>
#include <string>

#include "libbasic/bl_network.h"

namespace fw {

// The directory below which a unix-socket client makes the private directory
// holding its own socket file.
const char* const CLIENT_SOCKE_PATH = "/var/tmp/";

class BfSClient {
public:
    enum BfSClientError {
        BF_SHORT_CLIENT_OK = 0,
        BF_SHORT_CLIENT_ERROR_INVALID_IP = 1,
        BF_SHORT_CLIENT_ERROR_INVALID_PORT = 2,
        BF_SHORT_CLIENT_ERROR_CONNECT_FAILED = 3,
        BF_SHORT_CLIENT_ERROR_INVALID_PARAM = 4,
        BF_SHORT_CLIENT_ERROR_SEND_FAILED = 5,
        BF_SHORT_CLIENT_ERROR_RECV_FAILED = 6,
        BF_SHORT_CLIENT_ERROR_NO_MEM = 7,
        BF_SHORT_CLIENT_ERROR_ACK_TIMEOUT = 8,
    };

    BfSClient();
    BfSClient(const char* server_ip, int server_port, uint32_t ack_timeout, bool enable_crypto);
    // A unix-socket client: no port, no encryption.
    BfSClient(const char* sock_path, uint32_t ack_timeout);
    // Closes the connection and removes the client's socket file and its
    // directory.
    ~BfSClient();
    BfSClient(const BfSClient&) = delete;
    BfSClient& operator=(const BfSClient&) = delete;

    void SetServerIP(const char* server_ip);
    void SetServerPort(int server_port);
    // Seconds for the request (connect, authentication and send, one
    // deadline for the three) and then as many for the whole answer, from the
    // end of the send to its last byte. 0 takes the acknowledgement wait of
    // the agent's links (BlTimeouts::AckWaitMs(), 60 s unless changed).
    void SetAckTimeout(uint32_t ack_timeout);
    // Bytes per second, 0 unlimited.
    void SetSendLimit(uint64_t limit);

    // Sends one request of len bytes. When out and out_len are both given it
    // then waits for one answer: *out becomes a malloc block with its body
    // (the caller frees it) and *out_len its length. An answer with an empty
    // body gives 0 with *out null and *out_len 0; an answer longer than the
    // long-connection client accepts, with a negative length, or flagged as
    // enciphered with fewer than 48 bytes is refused (6) without reading it.
    int SendData(const void* data, int len, void** out, int* out_len);
    // The last SendData failed because its time ran out: connecting,
    // authenticating, sending or waiting for the answer. The result code
    // alone tells only the answer's time-out.
    bool IsTimedOut() const { return _timed_out; }

    int _InitNetwork();
    int _RecvAck(void** out, int* out_len);

private:
    // Connects; a TCP connection must be made by `deadline`.
    int _InitNetwork(const bl::BlTime& deadline);
    // The time limit in force, in seconds (never 0).
    uint32_t _TimeLimit() const;
    void _Close();

    std::string _server_ip;
    int _server_port;
    std::string _sock_path;
    std::string _client_sock_path;
    std::string _client_sock_dir;
    uint32_t _ack_timeout;
    bl::BlNetwork _net_handle;
    bool _enable_crypto;
    uint32_t _packet_magic;
    bool _is_init;
    bool _is_auth;
    bool _timed_out;
};

}  // namespace fw

#endif  // BFCLIENT2_BF_SCLIENT_H
