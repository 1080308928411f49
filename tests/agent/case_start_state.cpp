// Every case of this program starts with the process-wide state that a
// program of its own would give it, so that the whole program run in one
// process (by hand, or with --gtest_repeat) behaves as CTest's one process
// per case does.
#include <gtest/gtest.h>

#include "common/futuretask/future_task.h"
#include "libbasic/bl_log.h"

namespace {

class CaseStartState : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        // An agent's stop cancels every acknowledgement wait until the next
        // agent starts; a case that waits without an agent would end at once.
        CFutureManager::ins()->Reopen();
        // An open log file stays in the folder it was opened in, whatever
        // folder a later agent sets: closed, the next line opens its file in
        // the folder of this case's agent, not of an earlier one.
        bl::BlLogManager::Instance().UnInit(nullptr);
    }
};

const bool g_registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new CaseStartState);
    return true;
}();

}  // namespace
