// How long a test waits for something that must come (a message, a record, a
// status, a log line, a reply). A wait ends at its event, so this bound only
// says when to give up; it leaves room for a machine loaded well beyond its
// cores running the tests under a sanitizer. A check that something does NOT
// happen within some time is a separate, deliberate check with its own short
// bound, never this one.
#ifndef TESTS_EVENT_WAIT_H
#define TESTS_EVENT_WAIT_H

namespace wardlentest {

constexpr int kEventWaitMs = 30000;

// How long a test waits for a test-bed daemon, a process of its own under the
// same sanitizer, to come up and send its handshake, to finish a task, or to
// exit once told to. Its start alone (exec through unshare and a mount, the
// sanitizer's own start, the volume-group scan) outlasted the event wait on
// a machine loaded far beyond its cores. Like the event wait, only a bound
// on when to give up: each wait ends at its event.
constexpr int kDaemonWaitMs = 4 * kEventWaitMs;

}  // namespace wardlentest

#endif  // TESTS_EVENT_WAIT_H
