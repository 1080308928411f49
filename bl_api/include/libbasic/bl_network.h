// One stream socket: TCP over IPv4 or IPv6, or a unix-domain socket, with
// exact-length sends and receives, time-outs, a sticky error code, an
// ack-wait counter that detects a silent peer, and per-second rate limits.
#ifndef LIBBASIC_BL_NETWORK_H
#define LIBBASIC_BL_NETWORK_H

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "libbasic/bl_thread.h"
#include "libbasic/bl_time.h"

namespace bl {

// The largest ack-wait count with which a send is still allowed.
const int BL_NETWORK_MAX_ACK_WAIT_TIMEOUT = 10;

class BlNetwork {
public:
    enum NetErrorCode {
        NET_ERR_OK = 0,
        NET_ERR_FAIL = 1,
        NET_ERR_PEER_CLOSE = 2,
        NET_ERR_TIMEOUT = 3,
        NET_ERR_AUTH_FAIL = 4,
        NET_ERR_UNKNOWN = 5,
    };

    BlNetwork();
    explicit BlNetwork(int fd);
    ~BlNetwork();

    // 1: IP stream socket, 2: unix-domain stream socket.
    int NetSetCommWay(char code);
    // port -1: unix-domain socket bound at `address`; an address holding ':'
    // is IPv6; anything else IPv4.
    int NetInit(const std::string& address, int port);
    int NetInitV4(const char* ip, int port);
    int NetInitV6(const char* ipv6, int port);
    int NetInit2(const std::string& sock_path);
    int NetInit(int fd);
    int NetSetNonblocking();
    static int NetSetNonblocking(int fd);

    int NetConnect(const char* server_ip, int server_port);
    // As NetConnect, but the connection must be established by `deadline`
    // (monotonic clock); -1 with errno ETIMEDOUT once it has passed.
    int NetConnectBefore(const char* server_ip, int server_port, const BlTime& deadline);
    int NetConnect2(const std::string& sock_path);
    // As NetConnect2, but the connection must be made by `deadline`
    // (monotonic clock): a listener whose queue is full would otherwise hold
    // the connect until it takes one. -1 with errno ETIMEDOUT once it has
    // passed.
    int NetConnect2Before(const std::string& sock_path, const BlTime& deadline);

    int NetListen();
    // client_addr must hold 16 bytes (an IPv4 address).
    int NetAccept(sockaddr* client_addr);
    int NetAccept2();

    // 0 or -1. Refused while more than BL_NETWORK_MAX_ACK_WAIT_TIMEOUT sends
    // that needed an answer await one.
    int NetSend(int data_len, const char* data_buf, bool need_ack);
    // 0, -1, or -2 when the peer closed. timeout (seconds), when not 0,
    // becomes the socket's receive time-out and stays so.
    int NetRecv(int data_len, char* data_buf, uint32_t timeout);
    // As NetRecv, but every byte must have arrived by `deadline` (monotonic
    // clock): one limit for the whole length, so a peer that trickles its
    // bytes cannot stretch the wait one receive at a time. Records
    // NET_ERR_TIMEOUT when the deadline passes. The socket's own receive
    // time-out is neither used nor changed.
    int NetRecvBefore(int data_len, char* data_buf, const BlTime& deadline);
    // As NetSend, but every byte must have left by `deadline`: a peer that
    // stops reading cannot hold the send for ever. Records NET_ERR_TIMEOUT
    // when the deadline passes. The stored send time-out plays no part.
    int NetSendBefore(int data_len, const char* data_buf, bool need_ack, const BlTime& deadline);

    // Static forms on a descriptor the caller owns.
    static int NetSend(int sock_fd, int data_len, const char* data_buf);
    // A timeout other than 0 applies to this call only.
    static int NetRecv(int sock_fd, int data_len, char* data_buf, uint32_t timeout);
    // The deadline forms on a bare descriptor: all bytes by `deadline`
    // (monotonic); the socket's own time-outs are neither used nor changed.
    static int NetSendBefore(int sock_fd, int data_len, const char* data_buf, const BlTime& deadline);
    static int NetRecvBefore(int sock_fd, int data_len, char* data_buf, const BlTime& deadline);
    static int NetShutdown(int sock_fd);
    static bool IsIPv6(const std::string& ip);

    // Safe to call from another thread while this object sends or receives:
    // the blocked call ends, and the descriptor number is not closed (and so
    // cannot be reused) until that call has left it.
    int NetShutdown();
    // Ends this side's sending only (the peer reads the end of the stream
    // after everything sent); receiving goes on. Safe against NetShutdown on
    // another thread. 0, or -1 when the connection is gone.
    int NetShutdownSend();
    // Runs fn(descriptor) with the descriptor held: NetShutdown on another
    // thread then ends a call blocked in fn, and the number is not closed
    // (and so cannot be reused) until fn has returned. fn gets -1 when the
    // connection was already shut down.
    template <typename Fn>
    auto WithFd(Fn fn) -> decltype(fn(0)) {
        const int fd = AcquireFd();
        struct Release {
            BlNetwork* net;
            ~Release() { net->ReleaseFd(); }
        } release = {this};
        return fn(fd);
    }
    int NetGetFd();
    int NetGetOldFd();
    bool CheckNet() const { return _is_net_ok.load(); }
    // Seconds.
    bool SetRecvTimeout(int timeout);
    bool SetSendTimeout(int timeout);
    int GetNetError();
    void SetNetError(int err);
    // Bytes per 1000-ms window; 0 means unlimited.
    void SetSendLimit(uint64_t size);
    void SetRecvLimit(uint64_t size);

    void _ResetAckWaitCounter();
    void _IncrAckWaitCounter();
    bool _CheckAckCounter();
    void _UpdateSendSize(uint64_t size);
    void _UpdateRecvSize(uint64_t size);

    static const int _kMAX_CONN_QUEUE_NUM = 20;

private:
    friend struct BlNetworkTestAccess;

    // Descriptor use across threads: an operation takes the descriptor with
    // AcquireFd and gives it back with ReleaseFd; NetShutdown closes it only
    // once no operation holds it.
    int AcquireFd();
    // What every send of a connection checks and counts first: false when
    // it may not go (bad arguments, or too many acknowledgements owed).
    bool BeginSend(int data_len, const char* data_buf, bool need_ack);
    // A receive's result from its loop's: the error noted on failure, the
    // acknowledgements owed cleared on success.
    int EndRecv(int rc, int net_error);
    // NetConnect, bounded by *deadline when one is given.
    int ConnectTo(const char* server_ip, int server_port, const BlTime* deadline);
    // NetConnect2, bounded by *deadline when one is given.
    int ConnectUnixTo(const std::string& sock_path, const BlTime* deadline);
    void ReleaseFd();
    void SetFd(int fd);

    std::atomic<int> _socket_fd;
    int _old_sockfd;
    char _comm_way;
    bool _is_ipv6;
    std::atomic<int> _recv_timeout;  // milliseconds
    std::atomic<int> _send_timeout;  // milliseconds
    int _error_code;
    BlMutex _error_code_lock;
    int _ack_wait_counter;
    BlMutex _ack_wait_counter_lock;
    std::atomic<uint64_t> _send_limit;
    uint64_t _send_size;
    BlTime _send_start_time;  // monotonic
    BlMutex _send_lock;
    std::atomic<uint64_t> _recv_limit;
    uint64_t _recv_size;
    BlTime _recv_start_time;  // monotonic
    BlMutex _recv_lock;
    std::atomic<bool> _is_net_ok;

    BlMutex _fd_lock;               // guards the three fields below
    int _fd_users;                  // operations that currently use a descriptor
    std::vector<int> _close_later;  // shut down while in use; closed by the last user

    BlNetwork(const BlNetwork&);
    BlNetwork& operator=(const BlNetwork&);
};

}  // namespace bl

#endif  // LIBBASIC_BL_NETWORK_H
