// A loopback stand-in for the control server and the data server: it accepts
// connections, answers the authentication exchange, reads framed packets,
// answers heartbeats and can misbehave on request.
#ifndef TESTKIT_TEST_SERVER_H
#define TESTKIT_TEST_SERVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/wire.h"

namespace testkit {

// How the server answers an authentication request. A faulty answer leaves
// the connection unauthenticated; the server then only waits for the client
// to close it.
enum class AuthFault {
  None,
  Silence,             // read the request, never answer, keep the connection
  CloseAfterRequest,   // read the request, then close
  WrongRandEcho,       // req_rand_factor off by one
  WrongTimestampEcho,  // req_timestamp off by one second
  RawAnswer,           // type 1 with plain echoes, even to a type-4 request
                       // (to a raw request this is the proper answer)
  LengthTooLong,       // type 4, data_len 32
  LengthNegative,      // type 4, data_len -16
  LengthShort,         // type 4, data_len 8
  BadMagic,            // auth_magic other than 0xEFCFEFCF
};

struct Packet {
  Header header;
  // The body as the sender meant it: the first 48 bytes deciphered when
  // flag 2 is set and the server runs with encryption.
  std::vector<uint8_t> body;
  // The body exactly as it travelled.
  std::vector<uint8_t> raw_body;
  // Which connection carried it, counted from 1 in accept order.
  int connection = 0;
};

class TestServer {
 public:
  struct Options {
    std::string bind_ip = "127.0.0.1";  // IPv4 or IPv6 text
    uint16_t port = 0;                  // 0: any free port, see Port()
    // Expect the authentication exchange first on every connection, and
    // decipher flagged body heads. Needs a 32-character key_text.
    bool encrypt = true;
    std::string key_text;
    uint32_t packet_magic = 0x5A5A1234;  // handed out by the exchange
    AuthFault auth_fault = AuthFault::None;
    bool answer_heartbeats = true;
    bool queue_heartbeats = false;  // also hand empty packets to WaitPacket
    // A client's body length above this, or negative, is a protocol error.
    size_t max_body = 64u << 20;
    // Reading slows down so that no connection takes more than this many
    // body bytes per second (0: as fast as they come), as a slow server
    // does; the client's sends then block in TCP. A pause saves up at most
    // 0.1 s of reading, so a connection that was idle is read no faster.
    uint64_t max_read_bytes_per_second = 0;
    // Called on the connection's reading thread with every body as it
    // arrives (the first 48 bytes deciphered as in Packet::body); when it
    // gives true the body was taken there and is not queued for WaitPacket.
    // The bytes live only during the call. A server that must not be the
    // slow end of a throughput measurement takes its bulk data this way:
    // no copy, no hand-over to another thread.
    std::function<bool(int connection, const Header& h, const uint8_t* body, size_t len)> take_body;
  };

  TestServer();
  ~TestServer();  // stops
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Binds and listens, then accepts on its own thread; each connection is
  // served on a thread of its own, and accepting goes on for reconnections.
  // False (with a line on standard error) on bad options or a failed bind.
  // Start and Stop are called from one controlling thread; everything else
  // may be called from any thread.
  bool Start(const Options& options);
  // Closes every connection and joins every thread. Works in every state and
  // returns promptly: every wait of the server's threads watches for it.
  void Stop();

  uint16_t Port() const { return port_; }
  int Accepted() const;
  // When each connection was accepted, in accept order. Taken before the
  // connection is served, so the time of a connection lies before anything
  // the client saw on it (a refused handshake, say).
  std::vector<std::chrono::steady_clock::time_point> AcceptTimes() const;
  int Authenticated() const;
  int Heartbeats() const;
  int ProtocolErrors() const;
  std::string LastProtocolError() const;

  bool WaitConnections(int n, int timeout_ms);
  bool WaitAuthenticated(int n, int timeout_ms);
  bool WaitPacket(Packet* out, int timeout_ms);

  // Sends to the newest open connection that is ready (authenticated when
  // encryption is on). body_len comes from the body; with encrypt_head a body
  // longer than 48 bytes gets its first 48 bytes enciphered and flag 2.
  bool Send(const Header& h, const std::vector<uint8_t>& body, bool encrypt_head);
  bool SendRaw(const void* p, size_t n);
  // The same to one connection.
  bool SendRawTo(int connection, const void* p, size_t n);
  // The same to one connection (its number in accept order, as Packet
  // carries it): a server that answers several clients at once answers each
  // on its own connection. False when it is closed or not ready.
  bool SendTo(int connection, const Header& h, const std::vector<uint8_t>& body, bool encrypt_head);
  // Shuts down and closes the newest open connection and waits until its
  // thread has let go of it. False when there was none.
  bool DropConnection();
  // The same for one connection. False when it is not open.
  bool DropConnection(int connection);
  // While silent nothing is read, so heartbeats go unanswered.
  void SetSilent(bool silent);
  // Changes the read-rate limit of the options (0: none) from now on.
  void SetMaxReadBytesPerSecond(uint64_t bytes_per_second);
  // Applies to authentication requests read from now on.
  void SetAuthFault(AuthFault fault);

 private:
  struct Conn;
  enum class AuthOutcome { Ready, Hold, Close };

  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> c);
  AuthOutcome Respond(Conn& c);
  void ReadPackets(Conn& c);
  bool WriteTo(Conn& c, const void* p, size_t n);
  void ProtocolError(const Conn& c, const std::string& text);
  std::shared_ptr<Conn> Newest(bool ready_only);
  std::shared_ptr<Conn> Find(int connection, bool ready_only);
  bool Frame(const Header& h, const std::vector<uint8_t>& body, bool encrypt_head, std::vector<uint8_t>* out);
  bool Drop(const std::shared_ptr<Conn>& c);
  void Reap();

  Options opts_;  // written by Start before any server thread runs
  std::unique_ptr<AesKey> key_;
  int wake_fd_ = -1;  // readable once Stop begins
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  bool running_ = false;
  std::thread accept_thread_;
  std::atomic<bool> silent_{false};
  std::atomic<uint64_t> max_read_rate_{0};
  std::atomic<int> fault_{0};

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::deque<Packet> packets_;
  int accepted_ = 0;
  std::vector<std::chrono::steady_clock::time_point> accept_times_;
  int authenticated_ = 0;
  int heartbeats_ = 0;
  int protocol_errors_ = 0;
  std::string last_error_;
};

}  // namespace testkit

#endif  // TESTKIT_TEST_SERVER_H
