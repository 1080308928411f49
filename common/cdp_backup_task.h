// The backup task: puts the task's volumes under the kernel module's write
// monitoring, then on its own thread opens a data link, announces the task,
// starts the module's sender, copies every volume in full in 512 KiB data
// records, reports the outcome to the control server and supervises the
// module until the task is stopped. For a module type other than CDP there
// is no supervision: the module's sender is asked to finish, and the outcome
// goes to the control server once it has delivered the changes recorded
// during the copy (or could not), which ends the task.
#ifndef WARDLEN_COMMON_CDP_BACKUP_TASK_H
#define WARDLEN_COMMON_CDP_BACKUP_TASK_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/cdp_sender.h"
#include "common/cdp_task.h"
#include "libbasic/bl_thread.h"

namespace ozm {
class OzmJsonMessage;
}
namespace bl {
class BlMonitorMgr;
class BlKernelSender;
class BlVolume;
class VolumeItem;
struct BlSanDiskInfo;
}  // namespace bl

class CCdpBackupTask : public CCdpTask, public bl::BlThread, public ICdpSenderOnReceive {
public:
    explicit CCdpBackupTask(CdpCoreAgent* core_agent);
    // Stops and joins the thread, stops monitoring and the module's sender.
    virtual ~CCdpBackupTask();

    virtual int StartTask(unsigned long& start_time);
    // Sets the stop flag, ends any data-link wait or send in progress and
    // joins the thread.
    virtual int StopTask();
    virtual int PauseTask() { return 0; }
    virtual int ResumeTask() { return 0; }
    // Joins the thread without setting the stop flag.
    virtual void ErrorTask(int error_code);
    virtual bool SetStatus(int status);

    virtual bool Run();
    // The data server sends nothing the backup needs.
    virtual void OnReceice(const char* data, int len);
    virtual void OnError(int error_code);

    bool DataLinkError() { return _datalink_status.load() != 0; }
    bool CtlLinkError() { return _controllink_status.load() != 0; }
    // True only while the task's thread supervises the kernel module. A task
    // restored at start has no thread and no kernel-interface objects. A
    // backup whose module sender is finishing takes no real-time orders: a
    // sender start would end the finish.
    bool IsSupervising();
    // The module reports status 1 (running) or 2 (network failure); false
    // when the task has no kernel interface to ask.
    bool CheckKernelStatus();
    // Request for the supervision loop: 1 start, 2 stop real-time transfer.
    int SetKernelNetCtlCode(int code);
    int GetKernelNetCtlCode() const { return _kernel_net_control_code.load(); }

    int ControlLinkFinishBackup(int error_code);
    int ControlLintRtMonitorFault(int error_code);
    int ControlLintRtTransFault();
    static int ConvertKernelErrorCode(int status);
    bool FinishKernelSender();
    void ReportProcess(unsigned long offset, double speed);

    // The periodic disk flush: flush dirty data and drop the page cache. One
    // step for the whole process, replaceable because on a shared machine it
    // drops every process's cache (tests count calls instead).
    typedef void (*DiskFlushStep)();
    static void FlushDisk();
    static void SetDiskFlushStep(DiskFlushStep step);
    // The default step: sync(2), then "3" written to the drop_caches file,
    // by system calls (no shell).
    static void DefaultDiskFlush();

    uint64_t GetTimeStamp() const { return _time_stamp; }

    // Boot-record placeholders: the task sends no boot record of its own.
    std::string GetPartitionInfoBase64();
    std::string GetSysteDiskName();
    bool GetMBRData(char* buffer, int len);
    // The base64 text of 512 zero bytes.
    std::string GetMbrBase64();
    // True when the snapshot directory lies on a disk that holds none of the
    // task volumes (device paths); false when that cannot be told.
    bool CheckTaskVolumesAndSnapDev(const std::vector<std::string>& task_volumes);

    int _enable_cdp;
    std::string _server_ip;
    int _server_port;
    std::vector<std::string> _volume_paths;
    std::vector<std::string> _volume_names;
    std::vector<int64_t> _volume_size;

protected:
    int DataLinkFullBackup();
    int DataLinkHandshake();
    int DataLinkStartBackup();
    int DataLinkFinishBackup(int error_code);
    bool StartKernelSender();
    int SyncTaskVolumes();
    // Opens a volume read-only for the full copy; null when it cannot be
    // opened. Tests put volumes with faults in its place.
    virtual bl::BlVolume* OpenVolume(const std::string& path);

private:
    // One pass after another until the stop flag is set, a module fault or
    // the module's finish.
    void Supervise();
    // Stops the module's sender and the monitoring of this task.
    void StopKernelWork();
    // For a module type other than CDP, after the copy: asks the module's
    // sender to finish and waits until it has sent every change recorded.
    // 0 when the module reports it finished; 7012 when it fails or stops
    // answering; 7015 when its link to the data server keeps failing; 1 when
    // the task is stopped.
    int FinishModuleSender();
    // An outcome is held while the control link is down (until it is back
    // or the task is stopped), so it is not sent into a dead link.
    void WaitForControlLink();
    // Sends a JSON message on the data link and waits for its
    // acknowledgement.
    int SendDataLinkJson(int msg_type, uint64_t seq, ozm::OzmJsonMessage& message);
    int SendControlLinkJson(const std::string& json);
    // Waits at most ms for a stop; true when stopped.
    bool WaitForStop(uint32_t ms);

    std::unique_ptr<bl::BlMonitorMgr> _monitor_manager;
    std::unique_ptr<bl::BlKernelSender> _kernel_sender;
    // Created and released by the task thread; the core thread ends its
    // waits and sends through Destroy when the task is stopped.
    bl::BlMutex _sender_mutex;
    std::unique_ptr<CCdpSender> _data_sender;
    std::vector<bl::VolumeItem> _voluem_items;
    uint64_t _time_stamp;
    std::atomic<int> _kernel_net_control_code;
    bl::BlEvent _kernel_control;
    bl::BlEvent _stop_event;
    std::string _cur_volume_name;
    uint32_t _last_disk_flush_time;
    std::atomic<bool> _thread_running;
    std::atomic<bool> _finishing;
};

// The running kernel's version as the kernel packs it: (a << 16) + (b << 8) + c
// for a release "a.b.c..."; numbers that cannot be read count 0.
int GetKernelVersion();
// The device of the file system holding the snapshot directory, from the
// mount table: the device mounted exactly there (with or without the
// directory's trailing '/'), else the one of the longest mount point above
// it, else the boot device. "" for a device-mapper device (no disk can be
// named for it), a mount that is no device, or an unreadable table.
std::string GetSnapDev(const std::string& snap_dir);
// The disk name of the disk record holding a volume with that device path;
// "" when none does.
std::string GetVolumeDisk(const std::vector<bl::BlSanDiskInfo>& disks, const std::string& volume_path);
// The check of CheckTaskVolumesAndSnapDev for a given snapshot directory:
// its device, a whole scan of the storage (volume groups included, multipath
// members skipped), and the disks compared.
bool SnapDevApartFromVolumes(const std::string& snap_dir, const std::vector<std::string>& task_volumes);
int ParseKernelVersion(const std::string& release);

#endif  // WARDLEN_COMMON_CDP_BACKUP_TASK_H
