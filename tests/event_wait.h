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

}  // namespace wardlentest

#endif  // TESTS_EVENT_WAIT_H
