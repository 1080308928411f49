// The recovery's record handling (`HandleMessage`) against a small target
// volume of its own: a 64 KiB loop device over a removed temporary file, set
// to detach itself once the last descriptor closes, so no run leaves one
// behind. The input is a run of frames as the data server sends them, each
// preceded by its length (two bytes, little-endian); one recovery task takes
// them in order, as its receive loop does for one volume.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/cdp_recover_task.h"
#include "fuzz_support.h"
#include "libbasic/bl_volume_linux.h"

namespace {

// The task id the seeds' records carry.
const int kTaskId = 7;
const off_t kSize = 64 << 10;
bl::BlVolumeLinux* g_volume = nullptr;
int g_loop_fd = -1;  // keeps the loop device until the process ends

std::string AttachLoop() {
    char path[] = "/tmp/wardlen_fuzz_volume_XXXXXX";
    const int backing = mkstemp(path);
    if (backing < 0 || ftruncate(backing, kSize) != 0) abort();
    unlink(path);
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) abort();
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int n = ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) abort();
        const std::string device = "/dev/loop" + std::to_string(n);
        const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        if (ioctl(fd, LOOP_SET_FD, backing) != 0) {  // taken meanwhile by another program
            close(fd);
            continue;
        }
        loop_info64 info;
        memset(&info, 0, sizeof(info));
        info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(fd, LOOP_SET_STATUS64, &info) != 0) {
            ioctl(fd, LOOP_CLR_FD, 0);
            abort();
        }
        close(backing);
        close(control);
        g_loop_fd = fd;
        return device;
    }
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogs();
    fuzz::InstallTestKey();
    const std::string device = AttachLoop();
    g_volume = new bl::BlVolumeLinux(device);
    if (!g_volume->Open(false)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CCdpRecoverTask task(nullptr);
    task.SetTaskID(kTaskId);
    size_t at = 0;
    uint64_t written = 0;
    while (at + 2 <= size) {
        const size_t len = static_cast<size_t>(data[at]) | (static_cast<size_t>(data[at + 1]) << 8);
        at += 2;
        const size_t take = len < size - at ? len : size - at;
        const int rt = task.HandleMessage(reinterpret_cast<const char*>(data + at), static_cast<int>(take), g_volume);
        if (rt < -2 || rt > 1) abort();
        at += take;
        if (rt == 1) {
            // A written record counts exactly its data bytes, never more
            // than the frame carried.
            if (task.GetTotalReceiveBytes() < written || task.GetTotalReceiveBytes() > written + take) abort();
            written = task.GetTotalReceiveBytes();
        } else if (task.GetTotalReceiveBytes() != written) {
            abort();  // nothing counts as written unless it was
        }
        if (rt == 0 || rt == -1) break;  // the volume's end, or a broken link
    }
    return 0;
}
