// A full-system recovery through the real daemon (its test-bed build) and the
// test servers: the partition-scan document of a source loop disk (an ext4
// /boot, an XFS root and a swap partition) and the images of its partitions
// are on the data server; the daemon rebuilds the layout on a target loop
// disk that held another table, writes the volumes into the recreated
// partitions, repairs the XFS volume and runs the boot repair (the project's
// stand-in for the repair program) on the target disk.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "daemon_task_wait.h"
#include "daemon/daemon_process.h"
#include "libbasic/bl_storage_settings.h"
#include "part_fixtures.h"
#include "part_manager/Linux/ozm_part_manager_linux.h"
#include "storage/storage_fixtures.h"
#include "testkit/control_server.h"
#include "testkit/data_server.h"

namespace {

using testkit::AgentMessage;
using testkit::JsonScalar;

const uint64_t kMiB = 1u << 20;

// Bytes [begin, end) of a device or file.
std::string Range(const std::string& path, uint64_t begin, uint64_t end) {
    std::string out;
    storagetest::Shell("dd if=" + path + " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(begin) +
                           " count=" + std::to_string(end - begin) + " status=none | sha256sum",
                       &out);
    return out;
}

// The files of a file system, as "name hash" lines, read from a read-only
// mount in this test's own mount namespace.
std::string Files(const std::string& device, const std::string& options, const std::string& dir) {
    std::string out;
    if (storagetest::Shell("mount -o " + options + " " + device + " " + dir) != 0) return "<no mount>";
    storagetest::Shell("cd " + dir + " && find . -type f | sort | xargs -r sha256sum", &out);
    storagetest::Shell("umount " + dir);
    return out;
}

// An msdos entry's cylinder/head/sector field for a sector with 4 heads of
// 32 sectors; past cylinder 1023 the largest address.
std::string Chs4x32(uint64_t sector) {
    uint64_t c = sector / 128, h = (sector / 32) % 4, s = sector % 32 + 1;
    if (c > 1023) {
        c = 1023;
        h = 3;
        s = 32;
    }
    return std::string{static_cast<char>(h), static_cast<char>(s | ((c >> 8) << 6)), static_cast<char>(c & 0xff)};
}

TEST(FullSystemRecovery, TheDaemonRebuildsTheDiskAndRecoversItsVolumes) {
    std::string why;
    if (!parttest::CanUseLoopDevices(&why)) GTEST_SKIP() << why;
    if (!storagetest::EnterPrivateMountNamespace()) GTEST_SKIP() << "no private mount namespace";

    // The source disk: /boot (ext4, boot flag), / (XFS) and swap.
    const uint64_t size = 400 * kMiB;
    storagetest::LoopDevice source(size, "msdos");
    storagetest::LoopDevice target(size, "msdos");  // holds a table of its own
    ASSERT_TRUE(source.ok() && target.ok());
    ASSERT_TRUE(parttest::Parted(source, {"mklabel", "msdos", "mkpart", "primary", "1MiB", "33MiB", "mkpart", "primary",
                                          "33MiB", "365MiB", "mkpart", "primary", "365MiB", "397MiB", "set", "1",
                                          "boot", "on"}));
    ASSERT_TRUE(parttest::Parted(target, {"mklabel", "msdos", "mkpart", "primary", "4MiB", "200MiB"}));
    const std::string boot = parttest::Partition(source, 1);
    const std::string sys = parttest::Partition(source, 2);
    const std::string swap = parttest::Partition(source, 3);
    ASSERT_EQ(0, storagetest::Shell("mkfs.ext4 -q -F " + boot + " >/dev/null 2>&1"));
    ASSERT_EQ(0, storagetest::Shell("mkfs.xfs -q -f " + sys + " >/dev/null 2>&1"));
    ASSERT_EQ(0, storagetest::Shell("mkswap -q " + swap + " >/dev/null 2>&1"));
    storagetest::TempDir mnt;
    for (const std::string& part : {boot, sys}) {
        ASSERT_EQ(0, storagetest::Shell("mount " + part + " " + mnt.path() + " && head -c 3000000 /dev/urandom > " +
                                        mnt.path() + "/kernel && mkdir " + mnt.path() + "/etc && echo " + part +
                                        " > " + mnt.path() + "/etc/fstab && umount " + mnt.path()));
    }
    // Boot code the rebuild must bring back.
    ASSERT_EQ(0, storagetest::Shell("head -c 440 /dev/urandom | dd of=" + source.device() +
                                    " conv=notrunc,fsync status=none"));
    // The entries' cylinder/head/sector fields as a partitioner with a
    // geometry of its own (4 heads of 32 sectors, libparted's for an image
    // file) wrote them, not the one the target disk reports.
    {
        std::string sector0 = parttest::ReadStart(source.device(), 512);
        ASSERT_EQ(512u, sector0.size());
        for (int i = 0; i < 3; ++i) {
            const size_t entry = 446 + 16 * i;
            uint64_t start = 0, count = 0;
            for (int b = 3; b >= 0; --b) {
                start = (start << 8) | static_cast<unsigned char>(sector0[entry + 8 + b]);
                count = (count << 8) | static_cast<unsigned char>(sector0[entry + 12 + b]);
            }
            sector0.replace(entry + 1, 3, Chs4x32(start));
            sector0.replace(entry + 5, 3, Chs4x32(start + count - 1));
        }
        ASSERT_TRUE(parttest::WriteStart(source.device(), sector0));
    }

    agenttest::ScratchRoot root;
    std::filesystem::create_directories(root.Path("/stored"));
    storagetest::LvmSandbox lvm({source.device(), target.device()});

    // The document, from a scan of the source as the backup makes it.
    std::string document;
    {
        const std::string lister = bl::BlStorageSettings::ListerPath();
        bl::BlStorageSettings::SetListerPath("/test/bl_lsblk");
        parttest::RecordedAnswers answers;
        answers.SetMountPoint(boot, "/boot");
        answers.SetMountPoint(sys, "/");
        OzmPartManagerLinux scan;
        scan.SetScanDevices({source.device()});
        ASSERT_EQ(0, scan.ScanPartitonInfo(document));
        bl::BlStorageSettings::SetListerPath(lister);
    }
    const std::vector<std::string> parts = {boot, sys, swap};
    for (const std::string& part : parts) {
        ASSERT_EQ(0, storagetest::Shell("dd if=" + part + " of=" + root.Path("/stored/" + part.substr(5)) +
                                        " bs=1M conv=sparse status=none"));
    }
    const std::string source_files_boot = Files(boot, "ro", mnt.path());
    const std::string source_files_sys = Files(sys, "ro,norecovery", mnt.path());
    ASSERT_NE("<no mount>", source_files_sys);

    testkit::ControlServer control;
    testkit::ControlServer::Options c;
    c.link.key_text = agenttest::kKeyText;
    ASSERT_TRUE(control.Start(c));
    testkit::DataServer data;
    testkit::DataServer::Options d;
    d.key_text = agenttest::kKeyText;
    d.recovery_dir = root.Path("/stored");
    d.partition_info = document;
    ASSERT_TRUE(data.Start(d));
    root.WriteAgentFiles(control.Port(), true);
    std::filesystem::create_directories(root.Path("/var/opt/ozm_agent/korvane_wardlen"));
    // The daemon reads the machine's mount and device tables through its
    // scratch root, as the target guard needs them.
    std::filesystem::create_directory_symlink("/proc", root.Path("/proc"));
    std::filesystem::create_directory_symlink("/sys", root.Path("/sys"));
    std::filesystem::create_symlink("/proc/self/mounts", root.Path("/etc/mtab"));
    const std::string grub_log = root.Path("/fix_grub.log");
    // In a mount namespace of its own: the XFS repair's mount stays there.
    agenttest::Daemon daemon(root,
                             {"-m", "--propagation", "private", WARDLEN_TESTBED_PATH},
                             "/usr/bin/unshare", "daemon",
                             agenttest::TestbedEnvironment(
                                 target.device(),
                                 {"WARDLEN_TESTBED_ACK_WAIT_MS=20000",
                                  "WARDLEN_TESTBED_FIX_GRUB=" + std::string(WARDLEN_SOURCE_DIR) +
                                      "/testkit/tools/fix_grub_stand_in",
                                  "FIX_GRUB_STAND_IN_LOG=" + grub_log}));
    AgentMessage m;
    ASSERT_TRUE(control.WaitMessage(&m, testkit::kMsgHandshake, wardlentest::kDaemonWaitMs)) << daemon.Err();

    const std::string src = source.device().substr(5);
    const std::string dst = target.device().substr(5);
    std::string volumes;
    for (const std::string& part : parts) {
        volumes += std::string(volumes.empty() ? "" : ",") + "{\"target_volume\":\"" + part.substr(5) +
                   "\",\"data_source_path\":\"" + part.substr(5) + "\"}";
    }
    ASSERT_TRUE(control.SendOrder(
        1, "{\"control_type\":\"0\",\"control_code\":\"2\",\"task_id\":\"12\",\"task_type\":\"2\","
           "\"task_mode\":\"1\",\"object_type\":\"1\",\"module_type\":\"8\","
           "\"break_point\":{\"volume_name\":\"\",\"offset\":\"0\"},\"storage_server_ip\":\"127.0.0.1\","
           "\"storage_server_port\":\"" + std::to_string(data.Port()) + "\",\"storage_path\":\"/s\","
           "\"recover_type\":\"1\",\"rebuild_flag\":\"1\",\"recovery_disk_list\":[{\"source_disk_name\":\"" + src +
           "\",\"target_disk_name\":\"" + dst + "\"}],\"volumes\":[" + volumes + "]}"));
    const std::string code = agenttest::WaitTaskMessage(control, data, "7");
    const std::string log = agenttest::LogText(root);
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(wardlentest::kDaemonWaitMs), 0) << daemon.Err();
    ASSERT_EQ("0", code) << log;

    // Byte for byte, but for the XFS volume, which its repair rewrites (its
    // log above all): the same files, and a clean check.
    const uint64_t sys_begin = 33 * kMiB;
    const uint64_t sys_end = 365 * kMiB;
    EXPECT_EQ(Range(source.device(), 0, sys_begin), Range(target.device(), 0, sys_begin));
    EXPECT_EQ(Range(source.device(), sys_end, size), Range(target.device(), sys_end, size));
    const std::string target_sys = parttest::Partition(target, 2);
    ASSERT_FALSE(target_sys.empty());
    EXPECT_EQ(0, storagetest::Shell("xfs_repair -n " + target_sys + " >/dev/null 2>&1"));
    EXPECT_EQ(source_files_sys, Files(target_sys, "ro", mnt.path()));
    EXPECT_EQ(0, storagetest::Shell("e2fsck -fn " + parttest::Partition(target, 1) + " >/dev/null 2>&1"));
    EXPECT_EQ(source_files_boot, Files(parttest::Partition(target, 1), "ro", mnt.path()));
    // The boot repair was run for the target disk and its system volume.
    EXPECT_EQ(target.device() + " " + target_sys + "\n", agenttest::ReadFile(grub_log));
    EXPECT_EQ(0, data.ProtocolErrors()) << data.LastProtocolError();
}

}  // namespace
