// quellmod-host's random workload kept to a byte range: its writes land
// inside the range only (a demo keeps them in one file's blocks, off the file
// system's own structures), and a range that is not whole sectors inside the
// disk is refused before the module loads.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cdp_kernel_interface_linux/bl_monitor_mgr_linux.h"
#include "host_process.h"

namespace {

constexpr size_t kDiskBytes = 1u << 20;

// A zeroed file of kDiskBytes as the disk's backing store; removed at the end.
struct DiskFile {
  std::string path;
  DiskFile() {
    char name[] = "/tmp/qm-range-disk-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return;
    if (ftruncate(fd, kDiskBytes) == 0) path = name;
    close(fd);
  }
  ~DiskFile() {
    if (!path.empty()) unlink(path.c_str());
  }
  std::string Read() const {
    std::string s(kDiskBytes, '\0');
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && pread(fd, &s[0], s.size(), 0) == static_cast<ssize_t>(s.size());
    if (fd >= 0) close(fd);
    return ok ? s : std::string();
  }
};

TEST(QuellmodHostWorkload, RandomWritesWithARangeStayInsideIt) {
  DiskFile disk;
  ASSERT_FALSE(disk.path.empty());
  // Sector-aligned but not 4 KiB-aligned edges, narrower than the longest
  // write (64 sectors), so writes are clamped against both ends.
  const size_t first = 0x40200, length = 0x6400;
  qmtest::HostProcess host({"--disk", disk.path, "--workload",
                            "random:" + disk.path + ":400:11:0:" + std::to_string(first) + ":" +
                                std::to_string(length)});
  ASSERT_TRUE(host.Started());
  EXPECT_NE(std::string::npos, host.Line().find("module loaded"));
  bl::BlMonitorMgrLinux monitor(bl::NewTestKernelChannel(testkit::KernelPortOfThisRun()));
  EXPECT_TRUE(monitor.StartMonitor(9, {bl::VolumeItem(0, disk.path, kDiskBytes)}));
  const std::string done = host.Line();
  EXPECT_NE(std::string::npos, done.find("done: 400 writes, 0 failed")) << done;

  const std::string bytes = disk.Read();
  ASSERT_EQ(kDiskBytes, bytes.size());
  EXPECT_EQ(std::string(first, '\0'), bytes.substr(0, first)) << "a write landed before the range";
  EXPECT_EQ(std::string(kDiskBytes - first - length, '\0'), bytes.substr(first + length))
      << "a write landed after the range";
  // Both edge sectors are reached (400 writes over 50 sectors).
  EXPECT_NE(std::string(512, '\0'), bytes.substr(first, 512));
  EXPECT_NE(std::string(512, '\0'), bytes.substr(first + length - 512, 512));

  EXPECT_TRUE(monitor.StopMonitor(9));
  bool clean = false;
  const std::string rest = host.Stop(&clean);
  EXPECT_TRUE(clean);
  EXPECT_NE(std::string::npos, rest.find("module unloaded cleanly")) << rest;
}

TEST(QuellmodHostWorkload, ARangeThatIsNotWholeSectorsInsideTheDiskIsRefused) {
  DiskFile disk;
  ASSERT_FALSE(disk.path.empty());
  const struct {
    const char* what;
    const char* range;
  } kCases[] = {
      {"unaligned offset", "100:512"},
      {"unaligned length", "512:100"},
      {"empty", "512:0"},
      {"starts at the end", "1048576:512"},
      {"runs past the end", "1047552:1536"},
      {"wraps around", "512:18446744073709551104"},
      {"offset without length", "512"},
      {"not a number", "512:1k"},
      {"negative", "-512:512"},
      {"a field too many", "0:512:9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    qmtest::HostProcess host(
        {"--disk", disk.path, "--workload", "random:" + disk.path + ":10:1:0:" + std::string(c.range)});
    ASSERT_TRUE(host.Started());
    EXPECT_EQ("", host.Line());  // it ends before loading the module
    bool clean = true;
    host.Stop(&clean);
    EXPECT_FALSE(clean);
  }
  EXPECT_EQ(std::string(kDiskBytes, '\0'), disk.Read());
}

}  // namespace
