// The recovery of a volume timed against its backup, in one run: the agent
// (in this process) backs a loop device up to the test data server, then
// recovers the data server's copy onto a second loop device of the same size
// (records in a shuffled order); both devices are compared by SHA-256. The
// source holds random data under a DOS label with a small boot partition.
//
//   build/tests/bench/bench_recovery [MiB]
//   BENCH_IMAGE_DIR=/dev/shm ... (the devices' backing files and the images
//                                 in memory: no disk takes part)
//
// Needs root (loop devices); the kernel module stand-in listens at the
// process's own netlink port, so test runs beside it do not disturb it.
// Default size 1024 MiB. Encryption is on, as in production.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_test_support.h"
#include "cdp_kernel_interface/cdp_kernel_interface_linux/bl_kernel_channel.h"
#include "common/cdp_backup_task.h"
#include "common/cdp_task.h"
#include "common/part_manager/Linux/ozm_part_manager_linux.h"
#include "libbasic/bl_storage_settings.h"
#include "libbasic/bl_timeouts.h"
#include "src/cdp_linux_agent.h"
#include "storage/storage_fixtures.h"
#include "testkit/control_server.h"
#include "testkit/data_server.h"
#include "testkit/kernel_module_stand_in.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> g_scan;

OzmPartManager* ScanOnlyTheSource() {
    OzmPartManagerLinux* manager = new OzmPartManagerLinux();
    manager->SetScanDevices(g_scan);
    return manager;
}

void NoDiskFlush() {}

std::string Sha256Of(const std::string& path) {
    std::string out;
    storagetest::Shell("sha256sum < '" + path + "' | cut -d' ' -f1", &out);
    return out;
}

// The error code of the next control message with this control code.
std::string WaitFinish(testkit::ControlServer& server, const char* code, int timeout_ms) {
    testkit::AgentMessage m;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
        if (!server.WaitMessage(&m, testkit::kMsgControl, 1000)) continue;
        if (testkit::JsonScalar(m.json, "control_code") == code) return testkit::JsonScalar(m.json, "error_code");
    }
    return "none";
}

bool WaitReply(testkit::ControlServer& server, uint64_t seq, std::string* code) {
    testkit::AgentMessage m;
    while (server.WaitMessage(&m, testkit::kMsgAck, 10000)) {
        if (m.packet_seq == seq) {
            *code = testkit::JsonScalar(m.json, "error_code");
            return true;
        }
    }
    return false;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Watches a counter of the data server from another thread: when it first
// moved and when it last moved, for the phase breakdown.
class CounterWatch {
public:
    explicit CounterWatch(std::function<int()> counter) : counter_(std::move(counter)) {
        start_value_ = counter_();
        thread_ = std::thread([this] {
            int last = start_value_;
            while (!stop_.load()) {
                const int now = counter_();
                if (now != last) {
                    const Clock::time_point t = Clock::now();
                    std::lock_guard<std::mutex> lock(mu_);
                    if (first_ == Clock::time_point()) first_ = t;
                    last_ = t;
                    last = now;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    ~CounterWatch() { Stop(); }
    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    Clock::time_point First() {
        std::lock_guard<std::mutex> lock(mu_);
        return first_;
    }
    Clock::time_point Last() {
        std::lock_guard<std::mutex> lock(mu_);
        return last_;
    }

private:
    std::function<int()> counter_;
    int start_value_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    Clock::time_point first_, last_;
    std::thread thread_;
};

// "set-up x s, records x s, after the last record x s" of a phase that
// started at t0 and ended at end.
void PrintPhases(const char* name, Clock::time_point t0, CounterWatch& w, Clock::time_point end) {
    const Clock::time_point first = w.First(), last = w.Last();
    if (first == Clock::time_point()) {
        std::printf("%s: no records seen\n", name);
        return;
    }
    std::printf("%s: %.2f s to the first record, %.2f s of records, %.2f s from the last record to the finish\n",
                name, Seconds(first - t0), Seconds(last - first), Seconds(end - last));
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    if (!storagetest::IsRoot()) {
        std::fprintf(stderr, "bench_recovery needs root (loop devices)\n");
        return 2;
    }
    const uint64_t size = mib << 20;
    // BENCH_IMAGE_DIR (say /dev/shm) holds the loop devices' backing files
    // and the data server's images instead of the scratch directories under
    // /tmp: with a memory file system there, no disk takes part.
    const char* image_env = getenv("BENCH_IMAGE_DIR");
    std::string image_dir;
    if (image_env != nullptr && *image_env != '\0') {
        std::string tmpl = std::string(image_env) + "/bench_recovery_XXXXXX";
        if (mkdtemp(&tmpl[0]) == nullptr) {
            std::fprintf(stderr, "cannot make a directory in %s\n", image_env);
            return 2;
        }
        image_dir = tmpl;
        for (const char* sub : {"/source", "/target", "/images"}) std::filesystem::create_directory(image_dir + sub);
    }
    struct RemoveDir {
        std::string dir;
        ~RemoveDir() {
            std::error_code ec;
            if (!dir.empty()) std::filesystem::remove_all(dir, ec);
        }
    } remove_image_dir{image_dir};
    storagetest::LoopDevice source(size, "", image_dir.empty() ? "" : image_dir + "/source");
    storagetest::LoopDevice target(size, "", image_dir.empty() ? "" : image_dir + "/target");
    if (!source.ok() || !target.ok()) {
        std::fprintf(stderr, "no loop devices\n");
        return 2;
    }
    std::printf("filling %s with %llu MiB of random data\n", source.device().c_str(),
                static_cast<unsigned long long>(mib));
    storagetest::Shell("openssl enc -aes-128-ctr -pass pass:bench -nosalt </dev/zero 2>/dev/null | head -c " +
                       std::to_string(size) + " | dd of=" + source.device() + " bs=1M oflag=direct status=none");
    // A DOS label with a small boot partition, mounted read-only on /boot in
    // this process's own mount namespace, so that the backup's partition
    // scan finds a boot disk; the rest of the device is random data.
    if (!storagetest::EnterPrivateMountNamespace()) {
        std::fprintf(stderr, "no private mount namespace\n");
        return 2;
    }
    const std::string part = source.device() + "p1";
    if (storagetest::Shell("parted -s " + source.device() + " mklabel msdos mkpart primary ext2 1MiB 9MiB set 1 boot on") != 0 ||
        storagetest::Shell("partx -a " + source.device() + " 2>/dev/null; mke2fs -q -F -t ext4 " + part + " && mount -o ro,noload " +
                           part + " /boot") != 0) {
        std::fprintf(stderr, "cannot make the boot partition\n");
        return 2;
    }
    const std::string source_sum = Sha256Of(source.device());

    agenttest::ScratchRoot root;
    std::filesystem::create_directories(root.Path("/images"));
    std::filesystem::create_directories(root.Path("/etc"));
    std::filesystem::create_directory_symlink("/proc", root.Path("/proc"));
    std::filesystem::create_directory_symlink("/sys", root.Path("/sys"));
    std::filesystem::create_symlink("/proc/self/mounts", root.Path("/etc/mtab"));
    bl::BlTimeouts::SetMonitorStartPauseMs(10);
    bl::SelectTestKernelChannel(true, testkit::KernelPortOfThisRun());
    g_scan.push_back(source.device());
    bl::BlStorageSettings::SetListerPath(storagetest::ProjectLister());
    CCdpTask::SetPartManagerFactory(&ScanOnlyTheSource);
    CCdpBackupTask::SetDiskFlushStep(&NoDiskFlush);

    testkit::KernelModuleStandIn module;
    testkit::ControlServer control;
    testkit::DataServer data;
    testkit::ControlServer::Options c;
    c.link.key_text = agenttest::kKeyText;
    testkit::DataServer::Options d;
    d.key_text = agenttest::kKeyText;
    d.image_dir = image_dir.empty() ? root.Path("/images") : image_dir + "/images";
    d.recovery_dir = d.image_dir;
    d.shuffle = getenv("BENCH_NO_SHUFFLE") == nullptr;
    if (!module.Start() || !control.Start(c) || !data.Start(d)) {
        std::fprintf(stderr, "test servers did not start\n");
        return 1;
    }
    root.WriteAgentFiles(control.Port(), true);
    std::unique_ptr<cdp::CdpLinuxAgent> agent(new cdp::CdpLinuxAgent());
    if (!agent->Init(root.ConfDir().c_str(), cdp::CDP_AGENT_CONFIG_FILE) || !agent->Start()) {
        std::fprintf(stderr, "the agent did not start\n");
        return 1;
    }
    testkit::AgentMessage m;
    control.WaitMessage(&m, testkit::kMsgHandshake, 10000);

    const std::string src = source.device().substr(5);
    const std::string dst = target.device().substr(5);
    const std::string common = "\"task_mode\":\"1\",\"object_type\":\"0\",\"module_type\":\"8\","
                               "\"break_point\":{\"volume_name\":\"\",\"offset\":\"0\"},"
                               "\"storage_server_ip\":\"127.0.0.1\",\"storage_server_port\":\"" +
                               std::to_string(data.Port()) + "\",\"storage_path\":\"/bench\",\"user_uuid\":\"u\",";
    std::string code;

    // Each phase starts with no dirty pages of the one before (or of the
    // set-up) still being written back.
    storagetest::Shell("sync");
    CounterWatch backup_records([&data] { return data.Records(); });
    const Clock::time_point b0 = Clock::now();
    control.SendOrder(1, "{\"control_type\":\"0\",\"control_code\":\"2\",\"task_id\":\"7\",\"task_type\":\"1\"," +
                             common + "\"is_cdp\":true,\"volumes\":[{\"volume_name\":\"" + src + "\"}]}");
    if (!WaitReply(control, 1, &code) || code != "0") {
        std::fprintf(stderr, "backup refused: %s\n", code.c_str());
        return 1;
    }
    const std::string backup_code = WaitFinish(control, "6", 600000);
    const Clock::time_point b1 = Clock::now();
    backup_records.Stop();
    const double backup_s = Seconds(b1 - b0);
    control.SendOrder(2, "{\"control_type\":\"0\",\"control_code\":\"3\",\"task_id\":\"7\"}");
    WaitReply(control, 2, &code);

    storagetest::Shell("sync");
    CounterWatch served_records([&data] { return data.Served(); });
    const Clock::time_point r0 = Clock::now();
    control.SendOrder(3, "{\"control_type\":\"0\",\"control_code\":\"2\",\"task_id\":\"8\",\"task_type\":\"2\"," +
                             common + "\"recover_type\":\"1\",\"volumes\":[{\"target_volume\":\"" + dst +
                             "\",\"data_source_path\":\"" + src + "\"}]}");
    if (!WaitReply(control, 3, &code) || code != "0") {
        std::fprintf(stderr, "recovery refused: %s\n", code.c_str());
        return 1;
    }
    const std::string recovery_code = WaitFinish(control, "7", 600000);
    const Clock::time_point r1 = Clock::now();
    served_records.Stop();
    const double recovery_s = Seconds(r1 - r0);

    agent->Stop();
    agent.reset();
    const std::string target_sum = Sha256Of(target.device());
    const double mb = static_cast<double>(mib);
    std::printf("backup   (finish %s): %7.2f s  %7.1f MiB/s\n", backup_code.c_str(), backup_s, mb / backup_s);
    std::printf("recovery (finish %s): %7.2f s  %7.1f MiB/s\n", recovery_code.c_str(), recovery_s, mb / recovery_s);
    std::printf("recovery / backup: %.2f\n", recovery_s / backup_s);
    // Where each phase's time went, as the data server saw it: records
    // taken (backup) or served (recovery). The recovery's tail holds the
    // flush of the target to its backing store.
    PrintPhases("backup  ", b0, backup_records, b1);
    PrintPhases("recovery", r0, served_records, r1);
    // For a profile recorded with CLOCK_MONOTONIC time stamps (perf record
    // -k CLOCK_MONOTONIC; perf report --time <from>,<to>).
    const auto mono = [](Clock::time_point t) { return Seconds(t.time_since_epoch()); };
    std::printf("monotonic seconds: backup %.6f,%.6f recovery %.6f,%.6f\n", mono(b0), mono(b1), mono(r0), mono(r1));
    std::printf("target %s the source\n", target_sum == source_sum ? "is identical to" : "DIFFERS from");
    data.Stop();
    control.Stop();
    module.Stop();
    storagetest::Shell("umount /boot; partx -d " + source.device() + " 2>/dev/null");
    return backup_code == "0" && recovery_code == "0" && target_sum == source_sum ? 0 : 1;
}
