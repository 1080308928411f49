// The recovery task: on its own thread it asks the data server for each
// volume in turn over its own data link and writes the records it receives
// at their offsets on the locked target device, then reports the result on
// both links. The data link's receive thread queues the records (at most 100
// waiting); the task thread writes them.
#ifndef WARDLEN_COMMON_CDP_RECOVER_TASK_H
#define WARDLEN_COMMON_CDP_RECOVER_TASK_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/cdp_sender.h"
#include "common/cdp_task.h"
#include "libbasic/bl_queue.h"
#include "libbasic/bl_thread.h"
#include "protocol/json_message/cdp/cdp_json_message.h"

namespace bl {
class BlVolume;
class BlVolumeLinux;
class iscsi_manager;
}

// One received packet: a private copy, owned by whoever holds the object.
class CReciveData {
public:
    CReciveData(const char* data, int len, uint64_t transfer = 0);
    ~CReciveData();

    char* _data;
    int _len;
    // The volume transfer the packet was received for (see OnReceice).
    uint64_t _transfer;

private:
    CReciveData(const CReciveData&);
    CReciveData& operator=(const CReciveData&);
};

class CCdpRecoverTask : public CCdpTask, public bl::BlThread, public ICdpSenderOnReceive {
public:
    // Capacity of the receive queue.
    static const uint32_t kRecvQueueCapacity = 100;
    // Largest data part of a received record: the largest data-link body
    // less both headers and the record head.
    static const int32_t kMaxRecordDataLen = 1048520 - 32 - 296;  // 1,048,192

    explicit CCdpRecoverTask(CdpCoreAgent* core_agent);
    // The owner stops the thread first (StopTask); every packet still queued
    // is freed here.
    virtual ~CCdpRecoverTask();

    virtual int StartTask(unsigned long& start_time);
    virtual int StopTask();
    virtual int PauseTask() { return 0; }
    virtual int ResumeTask() { return 0; }
    virtual void ErrorTask(int error_code);

    virtual bool Run();

    // On the data link's receive thread.
    virtual void OnReceice(const char* data, int len);
    virtual void OnError(int error_code);
    virtual void OnAcknowledge(uint64_t sequence, int error_code);

    bool DataLinkError() const { return _datalink_status.load() != 0; }
    bool CtlLinkError() const { return _controllink_status.load() != 0; }

    int DataLinkFullRecover();
    // The iSCSI mount: attaches the data server's target and holds it until
    // the task is stopped.
    int DataLinkMountRecover();
    // Logs out of and forgets the task's own target at the data server's
    // portal, nothing else the portal serves.
    void ReleaseIscsiTarget(bl::iscsi_manager& iscsi, int port);
    // Routines for the disks of an attached target.
    int UpdateAndOfflineSanDisks(const std::vector<int>& disk_num_list);
    int UpdateSanDiskSignature(int disk_no);
    // Mounts again the volumes of the scanned disks whose numbers are listed.
    int OnlineSanDisks(const std::vector<int>& disk_num_list);
    int DataLinkHandshake();
    int DataLinkStartTask();
    int StartTrans(unsigned long volume_size, unsigned long offset, std::string path);
    // One received packet against the volume being written:
    //   1  a record written;
    //   0  the volume's end record;
    //  -1  a malformed packet (the data link is broken: 7015);
    //  -2  a record of another task, one outside the target, one that could
    //      not be written, or any record after such a one in this volume
    //      (nothing is written: code 1).
    int HandleMessage(const char* msg_data, int len, bl::BlVolume* vol);
    int ReportProgress(double speed);
    int DataLinkFinishTask(int error_code);
    int ControlLinkFinishRecover(int error_code);

    // Progress counters (read by tests once the thread has ended).
    uint64_t GetTotalReceiveBytes() const { return _total_receive_bytes; }

    std::string _server_ip;
    int _server_port;
    std::vector<cdp::CdpRecoverVolumeInfo> _vol_list;
    int _recover_type;
    std::string _target_name;
    bool _is_rebuild;
    std::vector<cdp::CdpRecoveryDiskPair> _recovery_disk_list;

private:
    // Lets tests run the file-system repairs on a device of their own.
    friend struct CCdpRecoverTaskTestAccess;

    bool FullSystemRebuild() const;
    // The device written for a volume entry.
    std::string TargetPath(const std::string& target_volume);
    // One volume: the receive loop. Returns with the code it leaves.
    int ReceiveVolume(bl::BlVolumeLinux* vol, int code);
    int _RebuildPartitionTable();
    // File-system repair of a written volume: its type is read from the
    // device itself. Each is true when the repair it ran succeeded (or none
    // was due); the recovery goes on either way.
    bool _FixFS(const std::string& dev_path);
    bool _FixXFS(const std::string& dev_path);
    bool _FixExtFS(const std::string& dev_path);
    // Runs one repair command, cut after `timeout_ms`, and logs its failure
    // (or time-out) with its output; exit codes up to `worst_success` count
    // as success.
    bool RunRepairCommand(const std::vector<std::string>& argv, int64_t timeout_ms, int* exit_code,
                          std::string* output, int worst_success = 0);
    // Frames and sends a message on the data link, waiting for its
    // acknowledgement; or on the control link (no acknowledgement awaited).
    int SendOnDataLink(int msg_type, const std::string& json, uint64_t seq, ozm::OzmAckMsg* ack);
    int SendOnControlLink(int msg_type, const std::string& json);
    void Warn(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void FreeQueued();

    bl::BlQueue _rev_queue;
    // Written only by the task thread; _sender_mutex guards its creation and
    // removal against StopTask, which ends its acknowledgement waits.
    CCdpSender* _data_sender;
    bl::BlMutex _sender_mutex;
    // Set once the task is done with its link: whatever the receive thread
    // still delivers is dropped.
    std::atomic<bool> _finishing;
    std::string _partition_table_str;
    std::string _cur_recover_volume;
    uint64_t _cur_volume_offset;
    uint64_t _total_receive_bytes;
    uint64_t _pre_receive_bytes;
    uint64_t _cur_mill_time;
    uint64_t _pre_mill_time;
    // When the first volume's transfer was asked for: the first progress
    // report measures its speed from here rather than from time 0, which
    // would give a rate of practically nothing.
    uint64_t _transfer_start_mill_time;

    // The volume transfer that received records are tied to, decided on the
    // receive thread in the order of the stream. A transfer is requested
    // when its start-trans goes out, acknowledged when the receive thread
    // reads that request's acceptance, and ended by its end record.
    // Records belong to it once it is acknowledged; before that only those
    // that name its source volume (which no earlier transfer had), since a
    // record sent before the data server read this request belongs to the
    // volume before. Any other record belongs to no volume and breaks the
    // link (7015), whatever the timing of the task thread.
    enum TransState { kTransNone, kTransRequested, kTransAcked, kTransEnded };
    bl::BlMutex _trans_mutex;  // guards the five fields below
    TransState _trans_state;
    uint64_t _trans_id;        // 1, 2, ... per start-trans sent
    uint64_t _trans_seq;       // its request's sequence number
    std::string _trans_path;   // its source volume (data_source_path)
    std::string _prev_trans_path;
    // Opens the next transfer; its id.
    uint64_t OpenTransfer(uint64_t seq, const std::string& path);
    uint64_t CurrentTransfer();
    void CloseTransfer();
    // Whether a received frame belongs to the open transfer (under
    // _trans_mutex): its id, or 0.
    uint64_t TransferOf(const char* data, int len);
    // Set after the first record of the current volume that was refused or
    // not written: the rest of that volume is drained without writing.
    bool _volume_refused;
    // The consumer and the producer wake each other early (each still polls
    // in its own step when nothing happens).
    bl::BlEvent _queued_event;
    bl::BlEvent _space_event;
    // Set by StopTask: ends the mount recovery's pauses at once.
    bl::BlEvent _stop_event;
};

// The number in a disk name: "disk12" gives 12, a name without digits 0, an
// empty name -1.
int GetDiskNumberByDiskName(std::string disk_name);
bool IsInDiskList(const std::vector<int>& disk_num_list, int disk_no);

#endif  // WARDLEN_COMMON_CDP_RECOVER_TASK_H
