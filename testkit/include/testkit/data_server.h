// A loopback stand-in for the data server, built on TestServer's connection
// handling (authentication, framing, heartbeats): it acknowledges the agent's
// handshake and control messages as scripted (accept, refuse with a code,
// stay silent), writes the data records of a backup into one image file per
// volume, counts separators, takes the finish, and for a recovery serves a
// stored image back as data records followed by the end record. Every frame
// that breaks the layout counts as a protocol error. Each client is answered
// on its own connection.
//
// A backup reaches it over two links at once: the agent's full copy (a start
// message with "kernel_link" false, records, separators between volumes, the
// finish) and the kernel module's change stream (a start message with
// "kernel_link" true, then records, each acknowledged when asked). A copy
// chunk read before a write can arrive after that write's change record, so
// with changes_after_copy the change records of a volume are held, in order,
// until that volume's full copy has ended, then applied in order over it, and
// applied as they arrive from then on: the image is the copy with the changes
// on top.
#ifndef TESTKIT_DATA_SERVER_H
#define TESTKIT_DATA_SERVER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/cdp_body.h"
#include "testkit/test_server.h"

namespace testkit {

class DataServer {
 public:
  struct Options {
    std::string bind_ip = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port, see Port()
    bool encrypt = true;
    std::string key_text;  // 32 characters when encrypt is set
    uint32_t packet_magic = 0x5A5A1234;
    // Received images go to image_dir/<volume name with '/' as '_'>.
    std::string image_dir;
    // A recovery start-trans for volume path X is served from
    // recovery_dir/<X with '/' as '_'>, in records of serve_chunk bytes.
    std::string recovery_dir;
    int serve_chunk = 512 * 1024;
    // "partition_info" of the acknowledgement of a recovery start. When
    // empty, the document of the last backup start that carried one is
    // handed back, as the real data server keeps it with the backup.
    std::string partition_info;
    // Recovery serving: the records of a volume in a shuffled order (the
    // seed makes a run repeatable), and sent before the start-trans
    // acknowledgement instead of after it.
    bool shuffle = false;
    uint32_t shuffle_seed = 1;
    bool records_before_ack = false;
    // A misbehaving data server, after fault_at records of the first volume.
    enum class ServeFault {
      None,
      ForeignTask,     // one extra record carrying another task's id
      PastEnd,         // one extra record whose offset lies far past any end
      NegativeLength,  // one record whose data_len is -1
      RecordAfterEnd,  // the volume's end record, then one more record
      Stall,           // nothing more for that volume (no end record)
      Drop,            // the connection is closed
      OversizedFrame,  // a packet header announcing 1,048,521 body bytes,
                       // then nothing more (the connection stays open)
      LateRecordBeforeNextAck,  // the volume served whole; when the next
                                // start-trans comes, one record of this
                                // volume ahead of its acknowledgement
    };
    ServeFault serve_fault = ServeFault::None;
    int fault_at = 1;
    // A slow data server: at most this many bytes per second are read from
    // each connection (0: no limit).
    uint64_t max_read_bytes_per_second = 0;
    // Acknowledge every data record by its sequence number, as a data
    // server that keeps a change stream flowing does.
    bool acknowledge_records = false;
    // Open an existing image without emptying it, so records land over a
    // copy placed there beforehand.
    bool keep_images = false;
    // A sink for throughput measurements: the data records of a full copy
    // are checked, counted (Records, VolumeBytes) and dropped as they are
    // read, without a copy, an image write or a hand-over to the server's
    // thread, so the server is not the slow end. Every other message (and
    // every change-stream record) is handled and acknowledged as usual. No
    // image is written for dropped records, and on_record is not called.
    bool discard_records = false;
    // Called with every data record, in the order of arrival, on the
    // server's thread, before its acknowledgement.
    std::function<void(const Record&, const std::string& data)> on_record;
    // Hold the change records of a volume until its full copy has ended
    // (the separator after it, or the copy's finish), then apply them in
    // order; afterwards apply them as they arrive. Without it every record
    // is written as it arrives.
    bool changes_after_copy = false;
    // Called on the server's thread right after a change record's data has
    // been written to its image (for a held record: when it is applied), so
    // the image then holds the copy and the changes up to this one. It must
    // not call back into the server.
    std::function<void(const Record&, const std::string& data)> on_change_applied;
    // Lines on standard output: 0 none; N > 0 one line for the 1st, (N+1)th,
    // ... change record ("[data] change record ..."), and the lines of the
    // change stream's connections and of each volume whose replica is
    // complete ("[data] replica of ...").
    int log_changes = 0;
  };

  // What the agent sends that waits for an acknowledgement.
  enum class Request { Handshake, Start, Finish, StartTrans };
  // Drop: the connection is closed instead of answering.
  enum class AckMode { Accept, Refuse, Silent, Drop };

  // One message the agent sent (any type but data records).
  struct Message {
    int connection = 0;
    uint32_t magic = 0;
    uint64_t packet_seq = 0;
    uint8_t flags = 0;
    int32_t type = 0;
    std::string json;        // the payload text
    std::string control_code;  // "control_code" of a type-2 message, else empty
    uint64_t sequence = 0;     // its "sequence"
  };

  DataServer();
  ~DataServer();  // stops
  DataServer(const DataServer&) = delete;
  DataServer& operator=(const DataServer&) = delete;

  // Starts afresh: what an earlier run recorded is forgotten.
  bool Start(const Options& options);
  void Stop();
  uint16_t Port() const { return server_.Port(); }
  // The connection handling underneath, for raw frames, drops and silence.
  TestServer& Connections() { return server_; }

  // How requests of a kind are answered from now on (default: accept).
  void Script(Request request, AckMode mode, int error_code = 1);

  std::vector<Message> Messages() const;
  // Waits until a type-2 message with this "control_code" (or a handshake
  // for "handshake") has arrived.
  bool WaitMessage(const std::string& control_code, int timeout_ms) const;
  int Records() const;
  int Separators() const;
  int ProtocolErrors() const;  // this class's and the connection layer's
  std::string LastProtocolError() const;
  // Bytes of data received per volume name.
  std::map<std::string, uint64_t> VolumeBytes() const;
  // Path of the image file of a volume name.
  std::string ImagePath(const std::string& volume_name) const;
  // Records served back for recovery (end records not counted).
  int Served() const;
  // A record counted by Records() is in its image, unless it is a change
  // record held for its volume's copy (then it is once CopyEnded says so).
  bool WaitRecords(int n, int timeout_ms) const;

  // Records that came over a change-stream connection.
  int ChangeRecords() const;
  // Of those, how many waited for their volume's copy to end.
  int HeldChangeRecords() const;
  // The newest connection that announced a change stream (0: none yet).
  int ChangeStreamConnection() const;
  // Whether the full copy of a volume has ended and the change records held
  // for it are in its image.
  bool CopyEnded(const std::string& volume_name) const;
  bool WaitCopyEnded(const std::string& volume_name, int timeout_ms) const;

 private:
  struct Held {
    Record record;
    std::string data;
  };
  struct Volume {
    bool copy_ended = false;
    std::vector<Held> held;  // change records waiting for the copy's end
  };
  struct Link {
    bool change_stream = false;
    std::vector<std::string> volumes;  // of the copy's start message, in order
    size_t next = 0;                   // the volume being copied
    std::string last_volume;           // of the last copy record
  };

  void Loop();
  void Handle(const Packet& p);
  void HandleRecord(int connection, const Body& b);
  // The sink's fast path (discard_records): true when the body was a copy
  // record, now counted and dropped.
  bool DiscardRecord(int connection, const uint8_t* body, size_t len);
  void StartLink(int connection, bool change_stream, const std::vector<std::string>& volumes);
  void EndCopy(int connection, bool finished);
  void EndVolume(const std::string& volume_name);
  void WriteImage(const Record& r, const std::string& data);  // under mu_
  void ApplyChange(const Record& r, const std::string& data);
  void Answer(int connection, Request request, uint64_t sequence, const std::string& extra);
  void Serve(int connection, const std::string& volume_path, int32_t task_id, bool first_volume);
  void Error(const std::string& text);
  bool SendBody(int connection, int32_t type, const std::string& payload);

  Options opts_;
  TestServer server_;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::map<Request, std::pair<AckMode, int>> script_;
  std::vector<Message> messages_;
  std::map<std::string, uint64_t> volume_bytes_;
  std::map<std::string, int> image_fds_;
  int records_ = 0;
  int separators_ = 0;
  int served_ = 0;
  int volumes_served_ = 0;
  int errors_ = 0;
  std::string last_error_;
  std::map<int, Link> links_;
  std::map<std::string, Volume> volumes_;
  int change_records_ = 0;
  int held_records_ = 0;
  int change_connection_ = 0;
  std::string backup_partition_info_;  // of the last backup start carrying one
  // Server thread only: the record LateRecordBeforeNextAck still owes.
  std::string late_payload_;
};

}  // namespace testkit

#endif  // TESTKIT_DATA_SERVER_H
