// The backup's full copy against a plain copy loop, in one run.
//
//   build/tests/bench/bench_backup_copy [MiB] [rounds] [images]
//                                       (as root; default 1024 MiB, 3 rounds)
//   BENCH_IMAGE_DIR=/dev/shm ...        (the device's backing file in memory)
//
// A loop device of the given size (over a file in the scratch directory
// under /tmp, or in BENCH_IMAGE_DIR) is filled with pseudo-random data. Each round times (0)
// reading the device alone in 512 KiB blocks, (1) a plain loop that reads
// the device in 512 KiB blocks and writes each, behind a minimal data-record
// head, to a socket to the test data server (authenticated like the agent's
// link), and (2) the agent's service in this process backing the device up
// to the same server with encryption on: from the start reply to the data
// server's receipt of the data link's finish, which follows the last record
// (data link set-up, start message, the module's sender start, the copy).
// The control link's finish is awaited too but not timed: its delivery
// belongs to the client framework. The device is read once before the
// rounds, so all three read from the page cache. Both sends are timed until
// the server has taken the last record.
//
// The data server is a sink: it reads, checks, counts and drops the copy's
// records (and acknowledges what it always acknowledges), so the sender is
// the slow end. With "images" as the third argument it writes the images
// instead, as the tests' server does. Prints the rates, the best of the
// rounds, and the ratios.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "cdp_kernel_interface_linux/bl_kernel_channel.h"
#include "common/cdp_backup_task.h"
#include "common/cdp_frame.h"
#include "libbasic/bl_auth.h"
#include "libbasic/bl_network.h"
#include "libbasic/bl_timeouts.h"
#include "part_manager/Linux/ozm_part_manager.h"
#include "src/cdp_linux_agent.h"
#include "testkit/control_server.h"
#include "testkit/data_server.h"
#include "testkit/kernel_module_stand_in.h"

namespace {

using Clock = std::chrono::steady_clock;

class FixedPartManager : public OzmPartManager {
public:
    int ScanPartitonInfo(std::string& part_info) override {
        part_info = "{\"disk_list\":null,\"mbr\":\"\",\"vg_list\":null}";
        return 0;
    }
    int RestorePartitonInfo(const std::string&, const std::vector<OzmDiskTarget>&) override { return 1; }
    std::string GetVolumeRecoveryTarget(const std::string&) override { return ""; }
    int FixBoot() override { return 1; }
};
OzmPartManager* NewFixedPartManager() { return new FixedPartManager(); }
void NoFlush() {}

std::string Run(const std::string& line) {
    std::string out;
    FILE* p = popen(line.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

bool Fill(const std::string& device, uint64_t bytes) {
    const int fd = open(device.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<uint64_t> buf(1 << 17);  // 1 MiB
    uint64_t x = 88172645463325252ULL;
    for (uint64_t done = 0; done < bytes; done += buf.size() * 8) {
        for (uint64_t& w : buf) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        if (pwrite(fd, buf.data(), buf.size() * 8, static_cast<off_t>(done)) != static_cast<ssize_t>(buf.size() * 8)) {
            close(fd);
            return false;
        }
    }
    fsync(fd);
    close(fd);
    return true;
}

void ReadAll(const std::string& device) {
    const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(1 << 20);
    while (fd >= 0 && read(fd, buf.data(), buf.size()) > 0) {
    }
    if (fd >= 0) close(fd);
}

// Reads the device in 512 KiB blocks and sends each behind a record head;
// timed until the server has taken every record, as the agent's finish is.
double PlainLoop(const std::string& device, const std::string& name, testkit::DataServer& server, uint64_t bytes) {
    const uint16_t port = server.Port();
    const int records_before = server.Records();
    bl::BlNetwork net;
    net.NetSetCommWay(1);
    net.NetInitV4("0.0.0.0", 0);
    if (net.NetConnect("127.0.0.1", port) != 0) return 0;
    uint32_t magic = 0;
    if (!bl::BlAuth::RequestAuth(net.NetGetFd(), magic, bl::BlAuth::AUTH_CRYPTO_AES)) return 0;
    const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const int chunk = CDP_MAX_RECORD_DATA_LEN;
    std::vector<char> buf(static_cast<size_t>(CDP_FRAME_HEAD_LEN + sizeof(CdpDataRecord) + chunk));
    CdpDataRecord record;
    memset(&record, 0, sizeof(record));
    strncpy(record.volume_name, name.c_str(), sizeof(record.volume_name) - 1);
    const auto start = Clock::now();
    for (uint64_t offset = 0; offset < bytes; offset += chunk) {
        char* data = buf.data() + CDP_FRAME_HEAD_LEN + sizeof(record);
        const ssize_t got = pread(fd, data, chunk, static_cast<off_t>(offset));
        if (got <= 0) break;
        const std::string head = CCdpMessage::ConstruckDataMessageHeader(static_cast<int>(sizeof(record) + got));
        memcpy(buf.data(), head.data(), head.size());
        record.offset = offset;
        record.data_len = static_cast<int32_t>(got);
        memcpy(buf.data() + CDP_FRAME_HEAD_LEN, &record, sizeof(record));
        if (net.NetSend(static_cast<int>(CDP_FRAME_HEAD_LEN + sizeof(record) + got), buf.data(), false) != 0) break;
    }
    close(fd);
    const int records = static_cast<int>((bytes + CDP_MAX_RECORD_DATA_LEN - 1) / CDP_MAX_RECORD_DATA_LEN);
    server.WaitRecords(records_before + records, 120000);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    net.NetShutdown();
    return static_cast<double>(bytes) / s;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Reads the device alone in the copy's block size.
double ReadLoop(const std::string& device, uint64_t bytes) {
    const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<char> buf(CDP_MAX_RECORD_DATA_LEN);
    const auto start = Clock::now();
    uint64_t offset = 0;
    while (offset < bytes) {
        const ssize_t got = pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (got <= 0) break;
        offset += static_cast<uint64_t>(got);
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    return static_cast<double>(offset) / s;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? atoi(argv[2]) : 3;
    const bool images = argc > 3 && std::string(argv[3]) == "images";
    const uint64_t bytes = mib << 20;
    if (geteuid() != 0) {
        fprintf(stderr, "needs root (loop devices)\n");
        return 2;
    }
    agenttest::ScratchRoot root;
    // BENCH_IMAGE_DIR (say /dev/shm) holds the device's backing file instead
    // of the scratch directory under /tmp: in memory, no read ever waits for
    // a disk, whatever else the machine's page cache holds.
    const char* image_env = getenv("BENCH_IMAGE_DIR");
    const std::string image = (image_env != nullptr && *image_env != '\0' ? std::string(image_env) : root.Dir()) +
                              "/wardlen_bench_volume_" + std::to_string(getpid()) + ".img";
    Run("truncate -s " + std::to_string(bytes) + " " + image);
    const std::string device = Run("losetup -f --show " + image);
    if (device.compare(0, 9, "/dev/loop") != 0) {
        fprintf(stderr, "no loop device\n");
        return 1;
    }
    const std::string name = device.substr(5);
    int rc = 0;
    {
        if (!Fill(device, bytes)) rc = 1;
        ReadAll(device);

        bl::BlTimeouts::SetMonitorStartPauseMs(1);
        bl::SelectTestKernelChannel(true, testkit::KernelPortOfThisRun());
        CCdpBackupTask::SetDiskFlushStep(&NoFlush);
        CCdpTask::SetPartManagerFactory(&NewFixedPartManager);
        testkit::KernelModuleStandIn stand_in;
        testkit::ControlServer control;
        testkit::DataServer data;
        testkit::ControlServer::Options c;
        c.link.encrypt = true;
        c.link.key_text = agenttest::kKeyText;
        testkit::DataServer::Options d;
        d.encrypt = true;
        d.key_text = agenttest::kKeyText;
        d.image_dir = root.Dir();
        d.discard_records = !images;
        if (rc != 0 || !stand_in.Start() || !control.Start(c) || !data.Start(d)) {
            fprintf(stderr, "cannot start the test peers\n");
            rc = 1;
        }
        root.WriteAgentFiles(control.Port(), true);
        std::unique_ptr<cdp::CdpLinuxAgent> agent(new cdp::CdpLinuxAgent());
        testkit::AgentMessage m;
        if (rc == 0 && (!agent->Init(root.ConfDir().c_str(), cdp::CDP_AGENT_CONFIG_FILE) || !agent->Start() ||
                        !control.WaitMessage(&m, testkit::kMsgHandshake, 10000))) {
            fprintf(stderr, "the agent did not start\n");
            rc = 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the handshake's answer
        double best_read = 0, best_plain = 0, best_agent = 0, best_copy = 0;
        std::vector<double> reads, plains, copies;
        for (int r = 0; rc == 0 && r < rounds; ++r) {
            const double read_alone = ReadLoop(device, bytes);
            const double plain = PlainLoop(device, name, data, bytes);
            const std::string order =
                "{\"control_type\":\"0\",\"control_code\":\"2\",\"task_id\":\"" + std::to_string(10 + r) +
                "\",\"task_type\":\"1\",\"task_mode\":\"1\",\"object_type\":\"0\",\"module_type\":\"8\","
                "\"break_point\":{\"volume_name\":\"\",\"offset\":\"0\"},\"is_cdp\":true,\"volumes\":[{"
                "\"volume_name\":\"" + name + "\"}],\"storage_server_ip\":\"127.0.0.1\",\"storage_server_port\":\"" +
                std::to_string(data.Port()) + "\",\"storage_path\":\"/bench\",\"user_uuid\":\"u\"}";
            control.SendOrder(static_cast<uint64_t>(100 + r), order);
            // Timed from the start reply: the order's delivery inside the
            // client framework (its pool workers poll up to a second) is not
            // part of the copy.
            while (control.WaitMessage(&m, testkit::kMsgAck, 10000) && m.packet_seq != static_cast<uint64_t>(100 + r)) {
            }
            const auto start = Clock::now();
            const int records_before = data.Records();
            data.WaitRecords(records_before + 1, 60000);
            const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            // The copy ends with the data link's finish, which the server
            // reads after the last record.
            size_t finishes_before = 0;
            for (const testkit::DataServer::Message& dm : data.Messages()) finishes_before += dm.control_code == "2";
            auto finishes = [&] {
                size_t n = 0;
                for (const testkit::DataServer::Message& dm : data.Messages()) n += dm.control_code == "2";
                return n;
            };
            while (finishes() == finishes_before && std::chrono::duration<double>(Clock::now() - start).count() < 120) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            const double s = std::chrono::duration<double>(Clock::now() - start).count();
            bool finished = false;
            while (!finished && control.WaitMessage(&m, testkit::kMsgControl, 120000)) {
                finished = testkit::JsonScalar(m.json, "control_code") == "6";
            }
            if (!finished || testkit::JsonScalar(m.json, "error_code") != "0") {
                fprintf(stderr, "the backup did not finish: %s\n", m.json.c_str());
                rc = 1;
                break;
            }
            const double agent_rate = static_cast<double>(bytes) / s;
            // The plain loop's timer starts on a link already set up: the
            // agent's copy alone runs from its first record.
            const double copy_rate = static_cast<double>(bytes) / (s - first_ms / 1000);
            printf("round %d: device read %.0f MiB/s, plain loop %.0f MiB/s, agent backup %.0f MiB/s "
                   "(first record %.0f ms after the reply; from it %.0f MiB/s)\n",
                   r + 1, read_alone / 1048576, plain / 1048576, agent_rate / 1048576, first_ms, copy_rate / 1048576);
            fflush(stdout);
            reads.push_back(read_alone);
            plains.push_back(plain);
            copies.push_back(copy_rate);
            if (copy_rate > best_copy) best_copy = copy_rate;
            if (read_alone > best_read) best_read = read_alone;
            if (plain > best_plain) best_plain = plain;
            if (agent_rate > best_agent) best_agent = agent_rate;
        }
        if (rc == 0) {
            printf("%llu MiB, encryption on, server %s: device read %.0f MiB/s, plain loop %.0f MiB/s, "
                   "agent backup %.0f MiB/s (%.0f MiB/s from its first record); agent/plain %.2f (%.2f), "
                   "agent/read %.2f (%.2f)\n",
                   static_cast<unsigned long long>(mib), images ? "writing images" : "sink",
                   best_read / 1048576, best_plain / 1048576, best_agent / 1048576, best_copy / 1048576,
                   best_agent / best_plain, best_copy / best_plain, best_agent / best_read, best_copy / best_read);
        }
        if (rc == 0 && rounds > 1) {
            // On a shared machine single rounds stray far; the medians hold.
            printf("medians: device read %.0f MiB/s, plain loop %.0f MiB/s, agent copy from its first record %.0f "
                   "MiB/s; agent/plain %.2f, agent/read %.2f\n",
                   Median(reads) / 1048576, Median(plains) / 1048576, Median(copies) / 1048576,
                   Median(copies) / Median(plains), Median(copies) / Median(reads));
        }
        agent->Stop();
        agent.reset();
        control.Stop();
        data.Stop();
        stand_in.Stop();
    }
    Run("losetup -d " + device);
    unlink(image.c_str());
    return rc;
}
