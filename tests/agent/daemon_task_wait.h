// Waiting for a test-bed daemon's task to end, seen from the test's control
// and data servers.
#ifndef TESTS_AGENT_DAEMON_TASK_WAIT_H
#define TESTS_AGENT_DAEMON_TASK_WAIT_H

#include <string>

#include "agent_test_support.h"
#include "testkit/control_server.h"
#include "testkit/data_server.h"

namespace agenttest {

// The error code of the daemon's control message with this control code (a
// task's finish). A sanitised daemon copying or rebuilding disks on a busy
// machine took minutes for one task, with no control message between: the
// wait goes on while the task advances (records and bytes at the data
// server, its messages, the daemon and the programs it runs using processor
// time) and gives "none" with what was last seen once nothing advanced
// within an event wait.
inline std::string WaitTaskMessage(testkit::ControlServer& control, const testkit::DataServer& data,
                                   const std::string& code) {
    std::string error;
    auto came = [&](int ms) {
        testkit::AgentMessage m;
        if (!control.WaitMessage(&m, testkit::kMsgControl, ms)) return false;
        if (testkit::JsonScalar(m.json, "control_code") != code) return false;
        error = testkit::JsonScalar(m.json, "error_code");
        return true;
    };
    auto progress = [&] {
        std::string text = "records " + std::to_string(data.Records()) + ", served " + std::to_string(data.Served()) +
                           ", data messages " + std::to_string(data.Messages().size()) + ", bytes";
        for (const auto& volume : data.VolumeBytes()) text += " " + volume.first + ":" + std::to_string(volume.second);
        return text + ", processes" + DescendantTicks();
    };
    std::string last;
    if (!WaitWhileAdvancing(came, progress, &last)) return "none (nothing advanced within the event wait: " + last + ")";
    return error;
}

}  // namespace agenttest

#endif  // TESTS_AGENT_DAEMON_TASK_WAIT_H
