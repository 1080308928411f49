// Loop devices that a test run left attached when it was killed (CTest's
// time-out, an abort) before its teardown could detach them. A test's image
// file carries its process id in its name, "<prefix><pid>-...", under /tmp;
// such a device is freed once that process is gone. Nothing else is touched:
// not a device of another name, not one whose owner still runs.
#ifndef TESTS_STORAGE_STALE_LOOP_DEVICES_H
#define TESTS_STORAGE_STALE_LOOP_DEVICES_H

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace looptest {

// The start of this process's image names for `prefix` ("/tmp/qm-e2e-" gives
// "/tmp/qm-e2e-<pid>-").
inline std::string OwnPrefix(const std::string& prefix) { return prefix + std::to_string(getpid()) + "-"; }

// The owner's process id in a backing-file path "<prefix><pid>-...", or 0.
inline pid_t OwnerOf(const std::string& backing, const std::string& prefix) {
  if (prefix.compare(0, 5, "/tmp/") != 0 || backing.compare(0, prefix.size(), prefix) != 0) return 0;
  size_t i = prefix.size();
  long pid = 0;
  for (; i < backing.size() && backing[i] >= '0' && backing[i] <= '9' && pid < 100000000; ++i)
    pid = pid * 10 + (backing[i] - '0');
  if (i == prefix.size() || i >= backing.size() || backing[i] != '-') return 0;
  return static_cast<pid_t>(pid);
}

// Detaches the loop devices backed by "<prefix><pid>-..." files of processes
// that no longer run, and removes those files (ending in `file_suffix`, if
// given); gives how many it freed.
inline int FreeStaleLoopDevices(const std::string& prefix, const std::string& file_suffix = "") {
  int freed = 0;
  DIR* d = opendir("/sys/block");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, 4, "loop") != 0) continue;
    std::ifstream in("/sys/block/" + name + "/loop/backing_file");
    std::string backing;
    if (!std::getline(in, backing)) continue;  // not attached
    const std::string deleted = " (deleted)";
    const bool gone = backing.size() > deleted.size() &&
                      backing.compare(backing.size() - deleted.size(), deleted.size(), deleted) == 0;
    if (gone) backing.resize(backing.size() - deleted.size());
    const pid_t owner = OwnerOf(backing, prefix);
    if (owner <= 0 || owner == getpid()) continue;
    if (kill(owner, 0) == 0 || errno == EPERM) continue;  // its owner still runs
    const int fd = open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const bool cleared = ioctl(fd, LOOP_CLR_FD, 0) == 0;
    close(fd);
    if (!cleared) continue;
    ++freed;
    if (!gone && (file_suffix.empty() ||
                  (backing.size() > file_suffix.size() &&
                   backing.compare(backing.size() - file_suffix.size(), file_suffix.size(), file_suffix) == 0))) {
      unlink(backing.c_str());
      // The image's own directory goes too when it is the test's (named by
      // the prefix) and nothing else is left in it.
      const std::string dir = backing.substr(0, backing.rfind('/'));
      if (OwnerOf(dir, prefix) == owner) rmdir(dir.c_str());
    }
  }
  closedir(d);
  return freed;
}

// Removes the scratch directories "<prefix><pid>-..." directly under /tmp of
// processes that no longer run, once no loop device is backed by a file in
// them; never across a mount point (rm --one-file-system).
inline void RemoveStaleScratchDirs(const std::string& prefix) {
  const std::string base = prefix.substr(0, prefix.rfind('/') + 1);
  if (base != "/tmp/") return;
  DIR* d = opendir("/tmp");
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    const std::string path = base + e->d_name;
    const pid_t owner = OwnerOf(path, prefix);
    if (owner <= 0 || owner == getpid() || kill(owner, 0) == 0 || errno == EPERM) continue;
    // Only mkdtemp's own six letters and digits after the dash: the name
    // goes into a command line.
    const std::string tail = path.substr(path.find('-', prefix.size()) + 1);
    bool plain = tail.size() == 6;
    for (char c : tail) plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    if (plain) stale.push_back(path);
  }
  closedir(d);
  for (const std::string& dir : stale) {
    bool in_use = false;
    DIR* b = opendir("/sys/block");
    while (b != nullptr && !in_use) {
      dirent* e = readdir(b);
      if (e == nullptr) break;
      std::ifstream in(std::string("/sys/block/") + e->d_name + "/loop/backing_file");
      std::string backing;
      in_use = std::getline(in, backing) && backing.compare(0, dir.size() + 1, dir + "/") == 0;
    }
    if (b != nullptr) closedir(b);
    if (!in_use) std::system(("rm -rf --one-file-system '" + dir + "' 2>/dev/null").c_str());
  }
}

}  // namespace looptest

#endif  // TESTS_STORAGE_STALE_LOOP_DEVICES_H
