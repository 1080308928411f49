/*
 * Runs real commands and raw device access for tests on loop disks, and can stand in for the
 * command runner with recorded output. Run is the base: Parted and Resize chain two commands
 * through it, and the second starts only if the first succeeded. RecordedAnswers installs itself
 * on construction and puts the previous runner back on destruction, so nested instances must end
 * in reverse order of creation. Its maps are guarded by one mutex, since setters and Run may be
 * called from different threads.
 */
#include "part_fixtures.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "libbasic/bl_storage_settings.h"

namespace parttest {

bool Run(const std::vector<std::string>& argv) {
    bl::BlCommandOptions options;
    // Merged stderr puts the program's error text into result.output, which the failure message
    // prints.
    options.stderr_mode = bl::BlCommandOptions::STDERR_MERGE;
    options.timeout_ms = 60000;
    const bl::BlCommandResult result = bl::BlRunCommand(argv, options);
    if (!result.Succeeded()) {
        std::string line;
        for (size_t i = 0; i < argv.size(); ++i) line += (i ? " " : "") + argv[i];
        fprintf(stderr, "command failed (%d): %s\n%s\n", result.ExitCode(), line.c_str(), result.output.c_str());
    }
    return result.Succeeded();
}

bool CanUseLoopDevices(std::string* why) {
    if (!storagetest::IsRoot()) {
        *why = "needs root for loop devices";
        return false;
    }
    if (access("/dev/loop-control", R_OK | W_OK) != 0) {
        *why = "no /dev/loop-control";
        return false;
    }
    return true;
}

std::string Partition(const storagetest::LoopDevice& disk, int n) { return disk.device() + "p" + std::to_string(n); }

bool Parted(const storagetest::LoopDevice& disk, const std::vector<std::string>& commands) {
    std::vector<std::string> argv = {"parted", "-s", disk.device()};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return Run(argv) && Run({"partx", "-u", disk.device()});
}

std::string ReadStart(const std::string& device, size_t length) {
    std::ifstream in(device, std::ios::binary);
    std::string bytes(length, '\0');
    in.read(&bytes[0], static_cast<std::streamsize>(length));
    // A short read is cut to what arrived: asking for 512 bytes of a 100-byte file returns 100,
    // and a device that cannot be opened gives an empty string.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

bool WriteStart(const std::string& device, const std::string& bytes) {
    // Opening with in and out neither truncates nor creates, so a missing device node is an error
    // and not a new regular file.
    std::fstream out(device, std::ios::in | std::ios::out | std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream buffers, so a write error may show up only in the flush; the state is read after
    // it.
    out.flush();
    return static_cast<bool>(out);
}

bool Resize(const storagetest::LoopDevice& disk, uint64_t bytes) {
    return Run({"truncate", "-s", std::to_string(bytes), disk.image()}) && Run({"losetup", "-c", disk.device()});
}

// _previous is the last member declared, so the mutex and maps already exist when the runner is
// installed.
RecordedAnswers::RecordedAnswers() : _previous(bl::BlSetCommandRunner(this)) {}

RecordedAnswers::~RecordedAnswers() { bl::BlSetCommandRunner(_previous); }

void RecordedAnswers::SetMountPoint(const std::string& device, const std::string& mount_point) {
    bl::BlAutoLocker lock(&_mutex);
    _mount_points[device] = mount_point;
}

void RecordedAnswers::SetOutput(const std::vector<std::string>& argv, const std::string& output) {
    bl::BlAutoLocker lock(&_mutex);
    _outputs[argv] = output;
}

bool RecordedAnswers::Run(const std::vector<std::string>& argv, const bl::BlCommandOptions& /*options*/,
                          bl::BlCommandResult* result) {
    bl::BlAutoLocker lock(&_mutex);
    // An exact recorded argument vector comes first, so SetOutput can override the mount-point
    // answer for the same lister call.
    std::map<std::vector<std::string>, std::string>::const_iterator out = _outputs.find(argv);
    if (out != _outputs.end()) {
        result->output = out->second;
    } else if (argv.size() == 3 && argv[0] == bl::BlStorageSettings::ListerPath() && argv[1] == "-J") {
        std::map<std::string, std::string>::const_iterator it = _mount_points.find(argv[2]);
        const std::string mount_point = it != _mount_points.end() ? "\"" + it->second + "\"" : "null";
        // "/dev/sda1" gives "sda1"; without a slash, npos + 1 wraps to 0 and the whole text is
        // kept.
        const std::string name = argv[2].substr(argv[2].rfind('/') + 1);
        result->output = "{\n   \"blockdevices\": [\n      {\"name\": \"" + name + "\", \"mountpoint\": " +
                         mount_point + "}\n   ]\n}\n";
    } else {
        return false;
    }
    result->started = true;
    result->complete = true;
    result->wait_status = 0;
    return true;
}

Json::Value ParseJson(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
    return root;
}

std::string Base64(const std::string& bytes) {
    // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock appends:
    // 512 bytes need 4 * 171 + 1 = 685. The returned length leaves the NUL out, so the result is
    // cut to 684.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace parttest
