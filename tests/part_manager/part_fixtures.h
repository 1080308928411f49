// Helpers of the partition-manager tests on top of the storage fixtures
// (loop devices, LVM sandbox, checksums): partitioning a loop device with
// parted, reading its first bytes, and recorded mount points for the
// block-device lister.
#ifndef TESTS_PART_MANAGER_PART_FIXTURES_H
#define TESTS_PART_MANAGER_PART_FIXTURES_H

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

#include "libbasic/bl_command.h"
#include "storage/storage_fixtures.h"

namespace parttest {

// Runs a program (argument vector, no shell); true when it exited with 0. A
// failure is printed with the program's output.
bool Run(const std::vector<std::string>& argv);

// Whether the test can make loop devices; `why` says why not.
bool CanUseLoopDevices(std::string* why);

// Path of partition n of a loop device as the kernel names it (/dev/loopNpM).
std::string Partition(const storagetest::LoopDevice& disk, int n);

// Runs parted in script mode on the device and makes sure the kernel knows
// the resulting partitions (this kernel does not rescan a loop device by
// itself), so the partition nodes exist afterwards.
bool Parted(const storagetest::LoopDevice& disk, const std::vector<std::string>& commands);

// The first `length` bytes of a device.
std::string ReadStart(const std::string& device, size_t length);
// Writes bytes at the start of a device.
bool WriteStart(const std::string& device, const std::string& bytes);

// Grows or shrinks the image behind the loop device and tells the kernel.
bool Resize(const storagetest::LoopDevice& disk, uint64_t bytes);

// Answers the block-device lister ("<lister> -J <device>") with a recorded
// mount point per device and "not mounted" for every other device, and
// replays recorded output for other recorded argument vectors; every other
// program runs for real. Installed for its lifetime.
class RecordedAnswers : public bl::IBlCommandRunner {
public:
    RecordedAnswers();
    virtual ~RecordedAnswers();
    void SetMountPoint(const std::string& device, const std::string& mount_point);
    void SetOutput(const std::vector<std::string>& argv, const std::string& output);
    virtual bool Run(const std::vector<std::string>& argv, const bl::BlCommandOptions& options,
                     bl::BlCommandResult* result);

private:
    bl::BlMutex _mutex;
    std::map<std::string, std::string> _mount_points;
    std::map<std::vector<std::string>, std::string> _outputs;
    bl::IBlCommandRunner* _previous;
};

// The JSON value of a text; a parse failure is a test failure.
Json::Value ParseJson(const std::string& text);

// Standard base64, written independently of the library under test.
std::string Base64(const std::string& bytes);

}  // namespace parttest

#endif  // TESTS_PART_MANAGER_PART_FIXTURES_H
