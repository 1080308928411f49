// iSCSI initiator control. Node records are real: iscsiadm writes them into
// a private node database (a tmpfs over /etc/iscsi and /var/lib/iscsi in a
// mount namespace of this test's own) without a daemon. Sessions and logins cannot exist here,
// so those runs replay recorded outputs and exit codes, per distribution where
// the tool's texts differ.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "libbasic/bl_command.h"
#include "libbasic/bl_iscsi_manager.h"
#include "libbasic/bl_sys_paths.h"
#include "storage/storage_fixtures.h"

namespace {

using bl::BlScriptedRunner;
using bl::iscsiInfo;
using bl::iscsi_manager;
// One command line as separate words, with no shell between. Scripts and checks compare these
// lists word by word, so the same options in another order count as a different command.
typedef std::vector<std::string> Argv;

const std::string kT1 = "iqn.2001-05.com.example:t1";
const std::string kT10 = "iqn.2001-05.com.example:t10";
const std::string kT2 = "iqn.2001-05.com.example:t2";

// How one initiator version writes its listings. Debian's exit codes, error
// texts and node lines were measured here (open-iscsi 2.1.8, no daemon);
// its session lines and the Red Hat forms are the tools' documented formats.
struct Distribution {
    const char* name;
    // NodeLine writes it after the comma of a node line. The real tool's listing at the end of
    // these tests is expected to show the Debian value.
    const char* node_tpgt;       // group of a record made without discovery
    // Carries its own leading space, because SessionLine appends it straight to the target name;
    // empty where the line ends with the name.
    const char* session_suffix;  // after the target name of a session line
};
// The order matters: tests that need a single distribution take entry 0 as the Debian one.
const Distribution kDistributions[] = {
    {"debian 12, open-iscsi 2.1.8", "4294967295", " (non-flash)"},
    {"rhel 7, iscsi-initiator-utils 6.2.0.874", "1", " (non-flash)"},
    {"rhel 6, iscsi-initiator-utils 6.2.0.873", "1", ""},
};

std::string NodeLine(const Distribution& d, const std::string& portal, const std::string& target) {
    return portal + "," + d.node_tpgt + " " + target + "\n";
}

// The group is written as 1 for every distribution, while Debian's node lines carry 4294967295. A
// record and its session therefore have to be matched by portal and target, not by group.
std::string SessionLine(const Distribution& d, int sid, const std::string& portal, const std::string& target) {
    return "tcp: [" + std::to_string(sid) + "] " + portal + ",1 " + target + d.session_suffix + "\n";
}

// Measured here: a login that could not happen prints its first line on
// standard output and exits 20; the rest goes to standard error.
std::string LoggingIn(const std::string& target, const std::string& ip, int port) {
    // Address and port are joined by a comma here, and an IPv6 address goes in without brackets,
    // unlike the colon form of the -p argument.
    return "Logging in to [iface: default, target: " + target + ", portal: " + ip + "," + std::to_string(port) +
           "]\n";
}
// A login that works prints the announcement and then the success line, so the announcement alone
// proves nothing.
std::string LoginOk(const std::string& target, const std::string& ip, int port) {
    return LoggingIn(target, ip, port) + "Login to [iface: default, target: " + target + ", portal: " + ip + "," +
           std::to_string(port) + "] successful.\n";
}

// RealNodeRecords also compares against this exact list to decide which listing goes to the real
// tool.
const Argv kNodeList = {"iscsiadm", "-m", "node"};
const Argv kSessionList = {"iscsiadm", "-m", "session"};
// From a listing this exit code means an empty list, not a failure. From a delete, an update or a
// rescan the same code means the record was not there, and those operations must return -1.
const int kNoObjects = 21;  // "No records found", "No active sessions."

Argv Login(const std::string& target, const std::string& portal) {
    return {"iscsiadm", "-m", "node", "-T", target, "-p", portal, "-l"};
}
Argv Logout(const std::string& target, const std::string& portal) {
    return {"iscsiadm", "-m", "node", "-T", target, "-p", portal, "-u"};
}
// The operation is a single word at the very end; RealNodeRecords recognises a deletion by that
// last word.
Argv Delete(const std::string& target, const std::string& portal) {
    return {"iscsiadm", "-m", "node", "-T", target, "-p", portal, "--o=delete"};
}
// Changes one setting of one record. The word "update" is what makes RealNodeRecords pass this
// command to the real tool.
Argv Manual(const std::string& target, const std::string& portal) {
    return {"iscsiadm", "-m", "node", "-T", target, "-p", portal, "-o", "update", "-n", "node.startup", "-v", "manual"};
}
// Here the portal comes before the target, the reverse of the login, logout and delete commands.
// The scripted pattern has to keep that order to match.
Argv Rescan(const std::string& target, const std::string& portal) {
    return {"iscsiadm", "-m", "node", "-R", "-p", portal, "-T", target};
}
Argv Discover(const std::string& portal) {
    return {"iscsiadm", "-m", "discovery", "-t", "sendtargets", "-p", portal};
}

// A reply with times set to 1 serves one run, after which a later reply for the same command takes
// over. That is how a session list can differ before and after a login.
void Reply(BlScriptedRunner* runner, const Argv& argv, int exit_code, const std::string& output, int times = 0) {
    BlScriptedRunner::Reply r;
    r.pattern = argv;
    r.exit_code = exit_code;
    r.output = output;
    r.times = times;
    runner->Add(r);
}

// Counts words, not commands, and only whole words: "-l" is found once in each login and not
// inside longer options, so the result is the number of logins.
int Count(const std::vector<Argv>& calls, const std::string& word) {
    int n = 0;
    for (const Argv& a : calls) {
        for (const std::string& s : a) n += s == word ? 1 : 0;
    }
    return n;
}

// True if the exact command ran at least once. It says nothing about how often it ran or in what
// order with others.
bool Called(const std::vector<Argv>& calls, const Argv& argv) {
    for (const Argv& a : calls) {
        if (a == argv) return true;
    }
    return false;
}

}  // namespace

// Checks the name and portal rules first on their own, then through the public operations, which
// must refuse a bad argument before starting any command. These strings become arguments of a
// program run as root, so one that begins with a dash could be read as an option.
TEST(IscsiNames, TargetNamesAndPortalsAreCheckedBeforeUse) {
    struct Name {
        std::string name;
        bool valid;
    };
    // The near misses each break one rule: a one-digit month, no naming authority after the date,
    // a space, a trailing newline, an eui of 15 digits or with an X as its 16th, an naa of 17
    // digits. The last two rows sit on the length limit: "iqn.2001-05.c" is 13 bytes, so 211 more
    // make 224 and are refused, while 210 more make 223 and pass.
    const Name names[] = {
        {kT1, true},
        {"iqn.2001-05.com.example", true},
        {"eui.02004567A425678D", true},
        {"naa.52004567BA64678D", true},
        {"naa.52004567BA64678D52004567BA64678D", true},
        {"", false},
        {"-T", false},
        {"--op=delete", false},
        {"iqn.", false},
        {"iqn.2001-5.com.example", false},
        {"iqn.2001-05", false},
        {"iqn.2001-05.com example", false},
        {"iqn.2001-05.com.example\n", false},
        {"eui.02004567A425678", false},
        {"eui.02004567A425678X", false},
        {"naa.52004567BA64678D5", false},
        {"iqn.2001-05.c" + std::string(211, 'x'), false},  // 224 bytes
        {"iqn.2001-05.c" + std::string(210, 'x'), true},   // 223 bytes
    };
    for (const Name& n : names) EXPECT_EQ(n.valid, bl::IsValidIscsiTargetName(n.name)) << n.name;

    struct Portal {
        std::string ip;
        int port;
        bool valid;
        // The text expected after -p; left empty for refused portals, for which it is not
        // compared.
        std::string argument;
    };
    // Ports 1 and 65535 are the accepted ends of the range, 0 and 65536 the first values outside
    // it. Only bare numeric addresses pass: a host name, an address with its port attached, one
    // already in brackets or one with a trailing space is refused. Brackets are added later, by
    // IscsiPortalArgument.
    const Portal portals[] = {
        {"10.0.0.1", 3260, true, "10.0.0.1:3260"},
        {"fd00::1", 9326, true, "[fd00::1]:9326"},
        {"::ffff:10.0.0.1", 1, true, "[::ffff:10.0.0.1]:1"},
        {"10.0.0.1", 65535, true, "10.0.0.1:65535"},
        {"10.0.0.1", 0, false, ""},
        {"10.0.0.1", 65536, false, ""},
        {"10.0.0.1", -1, false, ""},
        {"", 3260, false, ""},
        {"data.example", 3260, false, ""},
        {"-p", 3260, false, ""},
        {"10.0.0.1:3260", 3260, false, ""},
        {"[fd00::1]", 3260, false, ""},
        {"10.0.0.1 ", 3260, false, ""},
    };
    for (const Portal& p : portals) {
        EXPECT_EQ(p.valid, bl::IsValidIscsiPortal(p.ip, p.port)) << p.ip << " " << p.port;
        // The argument is built only for a portal that passed the check, since that is the order
        // in which the two functions are meant to be used.
        if (p.valid) {
            EXPECT_EQ(p.argument, bl::IscsiPortalArgument(p.ip, p.port));
        }
    }

    // Nothing runs for a refused name or portal.
    BlScriptedRunner runner;
    // Each call below has exactly one bad argument and is otherwise valid, so a -1 can only come
    // from that argument. The methods take address, target and port in different orders; keep an
    // eye on that when adding a call.
    iscsi_manager m;
    std::vector<iscsiInfo> list;
    EXPECT_EQ(-1, m.discoveryIscsiTargetPortal("10.0.0.1;reboot", 3260, &list));
    EXPECT_EQ(-1, m.discoveryIscsiTargetPortal("10.0.0.1", 0, &list));
    EXPECT_EQ(-1, m.loginIscsiTargetPortal("-l", 3260, "10.0.0.1"));
    EXPECT_EQ(-1, m.loginIscsiTargetPortal(kT1, 70000, "10.0.0.1"));
    EXPECT_EQ(-1, m.loginIscsiTargetPortal(kT1, 3260, "--interface=x"));
    EXPECT_EQ(-1, m.logoutIscsiTargetPortal("--op=delete", true, 3260, "10.0.0.1"));
    EXPECT_EQ(-1, m.removeTargetPortal2("10.0.0.1/8", kT1, 3260));
    EXPECT_EQ(-1, m.removeTargetPortal2("10.0.0.1", "-T", 3260));
    EXPECT_EQ(-1, m.removeTargetPortal2("10.0.0.1", kT1, 0));
    EXPECT_EQ(-1, m.setNodeStartupManual(kT1, 3260, "10.0.0.1 -o"));
    EXPECT_EQ(-1, m.setNodeStartupManual("--op=delete", 3260, "10.0.0.1"));
    EXPECT_FALSE(m.RescanTarget("10.0.0.1", 3260, "iqn.2001-05.a b"));
    // The runner holds no replies and recorded no calls: the refusal came before any command was
    // started, not from a command that failed.
    EXPECT_TRUE(runner.Calls().empty());
    EXPECT_TRUE(list.empty());
}

// Every operation over recorded runs, for each distribution's texts.
TEST(IscsiManager, RecordedRuns) {
    // One operation against one scripted initiator. The script installs the replies for a
    // distribution, op performs the call, and the two lists name commands that have to appear, or
    // must not appear, among those that ran.
    struct Case {
        const char* what;
        std::function<void(const Distribution&, BlScriptedRunner*)> script;
        // Operations that return a bool are mapped to 0 and -1 by their lambda, so that one result
        // column serves them all.
        std::function<int(iscsi_manager&)> op;
        int result;
        std::vector<Argv> must_run;
        std::vector<Argv> must_not_run;
    };
    // The portal most cases act on. The script lambdas capture it by reference, which holds
    // because they run inside this test.
    const std::string p1 = "10.0.0.1:3260";
    const Case cases[] = {
        {"a discovery that fails (exit 12, nothing on standard output) is a failure",
         [&](const Distribution&, BlScriptedRunner* r) { Reply(r, Discover("10.0.0.1:9326"), 12, ""); },
         [](iscsi_manager& m) { return m.discoveryIscsiTargetPortal("10.0.0.1", 9326, nullptr); }, -1,
         {Discover("10.0.0.1:9326")}, {}},
        {"a discovery of an IPv6 portal writes it in brackets",
         [&](const Distribution&, BlScriptedRunner* r) {
             // The caller gives the bare address fd00::1 and port 9326; the brackets have to be
             // added before the command is built. The case also passes a null list, which a
             // discovery accepts.
             Reply(r, Discover("[fd00::1]:9326"), 0, "[fd00::1]:9326,1 " + kT1 + "\n");
         },
         [](iscsi_manager& m) { return m.discoveryIscsiTargetPortal("fd00::1", 9326, nullptr); }, 0,
         {Discover("[fd00::1]:9326")}, {}},
        {"a login to a target with no record at that portal runs no login",
         [&](const Distribution& d, BlScriptedRunner* r) {
             Reply(r, kNodeList, 0, NodeLine(d, "10.0.0.12:3260", kT1) + NodeLine(d, p1, kT10));
             Reply(r, kSessionList, kNoObjects, "");
         },
         [](iscsi_manager& m) { return m.loginIscsiTargetPortal(kT1, 3260, "10.0.0.1"); }, -1, {},
         {Login(kT1, p1)}},
        {"a session of t10, or of t1 at 10.0.0.12, is no session of t1 at 10.0.0.1",
         [&](const Distribution& d, BlScriptedRunner* r) {
             Reply(r, kNodeList, 0, NodeLine(d, p1, kT1) + NodeLine(d, p1, kT10));
             // Served once, for the scan before the login. Session 1 has the wrong target and
             // session 2 the wrong address, so the login must still run.
             Reply(r, kSessionList, 0,
                   SessionLine(d, 1, p1, kT10) + SessionLine(d, 2, "10.0.0.12:3260", kT1), 1);
             Reply(r, Login(kT1, p1), 0, LoginOk(kT1, "10.0.0.1", 3260));
             // The scan after the login gets this reply. Session 3 is the new one and the only one
             // that turns the result into 0.
             Reply(r, kSessionList, 0,
                   SessionLine(d, 1, p1, kT10) + SessionLine(d, 2, "10.0.0.12:3260", kT1) +
                       SessionLine(d, 3, p1, kT1));
         },
         [](iscsi_manager& m) { return m.loginIscsiTargetPortal(kT1, 3260, "10.0.0.1"); }, 0, {Login(kT1, p1)},
         {}},
        {"a login with a session to exactly that target and portal runs no login",
         [&](const Distribution& d, BlScriptedRunner* r) {
             Reply(r, kNodeList, 0, NodeLine(d, p1, kT1));
             // An existing session makes the login a success with nothing to do; a second login
             // command would be reported by the must-not-run list.
             Reply(r, kSessionList, 0, SessionLine(d, 1, p1, kT1));
         },
         [](iscsi_manager& m) { return m.loginIscsiTargetPortal(kT1, 3260, "10.0.0.1"); }, 0, {},
         {Login(kT1, p1)}},
        {"a login that fails (exit 20, its first line on standard output) is a failure",
         [&](const Distribution& d, BlScriptedRunner* r) {
             Reply(r, kNodeList, 0, NodeLine(d, p1, kT1));
             Reply(r, kSessionList, kNoObjects, "");
             // There is text on standard output although the login failed, so having output must
             // not be taken for success; the exit code decides.
             Reply(r, Login(kT1, p1), 20, LoggingIn(kT1, "10.0.0.1", 3260));
         },
         [](iscsi_manager& m) { return m.loginIscsiTargetPortal(kT1, 3260, "10.0.0.1"); }, -1, {Login(kT1, p1)},
         {}},
        {"a login the session list does not show afterwards is a failure",
         [&](const Distribution& d, BlScriptedRunner* r) {
             Reply(r, kNodeList, 0, NodeLine(d, p1, kT1));
             // Only the first scan finds no sessions; the scan after the login gets the last reply
             // of this script.
             Reply(r, kSessionList, kNoObjects, "", 1);
             Reply(r, Login(kT1, p1), 0, LoginOk(kT1, "10.0.0.1", 3260));
             // The tool exited with 0 and printed success, yet the only session of t1 is at port
             // 3261. The exit code is not enough: the session must be listed at the very portal
             // that was asked for.
             Reply(r, kSessionList, 0, SessionLine(d, 1, "10.0.0.1:3261", kT1));
         },
         [](iscsi_manager& m) { return m.loginIscsiTargetPortal(kT1, 3260, "10.0.0.1"); }, -1, {Login(kT1, p1)},
         {}},
        {"a login goes to the caller's portal, not to an older record of the target",
         [&](const Distribution& d, BlScriptedRunner* r) {
             // Two records of the same target, the unwanted one first, so that taking the first
             // record found would log in at 10.0.0.9.
             Reply(r, kNodeList, 0, NodeLine(d, "10.0.0.9:3260", kT1) + NodeLine(d, "[fd00::1]:3260", kT1));
             Reply(r, kSessionList, kNoObjects, "", 1);
             // The caller writes the address as fd00:0::1, the record as fd00::1. Both are the
             // same address, so they have to match, and the command carries the short form.
             Reply(r, Login(kT1, "[fd00::1]:3260"), 0, LoginOk(kT1, "fd00::1", 3260));
             Reply(r, kSessionList, 0, SessionLine(d, 1, "[fd00::1]:3260", kT1));
         },
         [](iscsi_manager& m) { return m.loginIscsiTargetPortal(kT1, 3260, "fd00:0::1"); }, 0,
         {Login(kT1, "[fd00::1]:3260")}, {Login(kT1, "10.0.0.9:3260")}},
        {"a logout of a target without a record runs nothing and succeeds",
         [&](const Distribution&, BlScriptedRunner* r) {
             // Exit 21 from the listing is an empty list, and a target that has no record has
             // nothing to log out of. The result is therefore 0.
             Reply(r, kNodeList, kNoObjects, "");
             Reply(r, kSessionList, kNoObjects, "");
         },
         [](iscsi_manager& m) { return m.logoutIscsiTargetPortal(kT1, true, 3260, "10.0.0.1"); }, 0, {},
         {Logout(kT1, p1)}},
        {"a logout of a target whose only session is t10's runs nothing",
         [&](const Distribution& d, BlScriptedRunner* r) {
             Reply(r, kNodeList, 0, NodeLine(d, p1, kT1) + NodeLine(d, p1, kT10));
             // The only session at this portal belongs to t10. Taking it for t1's would send a
             // logout for a session that does not exist.
             Reply(r, kSessionList, 0, SessionLine(d, 1, p1, kT10));
         },
         [](iscsi_manager& m) { return m.logoutIscsiTargetPortal(kT1, true, 3260, "10.0.0.1"); }, 0, {},
         {Logout(kT1, p1)}},
        {"a logout that fails is a failure",
         [&](const Distribution& d, BlScriptedRunner* r) {
             Reply(r, kNodeList, 0, NodeLine(d, p1, kT1));
             Reply(r, kSessionList, 0, SessionLine(d, 1, p1, kT1));
             // The tool announces the logout and then exits with 8. As with a login, the
             // announcement does not count and the result is -1.
             Reply(r, Logout(kT1, p1), 8, "Logging out of session [sid: 1, target: " + kT1 + ", portal: 10.0.0.1,3260]\n");
         },
         [](iscsi_manager& m) { return m.logoutIscsiTargetPortal(kT1, true, 3260, "10.0.0.1"); }, -1,
         {Logout(kT1, p1)}, {}},
        {"a target without a record at that portal: nothing is logged out or deleted",
         [&](const Distribution& d, BlScriptedRunner* r) {
             // Each record shares something with the wanted pair: the target at a longer address,
             // the target at another port, the portal with a longer name. None is the pair itself,
             // so the removal has nothing to do and returns 0.
             Reply(r, kNodeList, 0,
                   NodeLine(d, "10.0.0.12:3260", kT1) + NodeLine(d, "10.0.0.1:9326", kT1) + NodeLine(d, p1, kT10));
             // Both sessions belong to such neighbours and have to survive as well.
             Reply(r, kSessionList, 0, SessionLine(d, 1, "10.0.0.1:9326", kT1) + SessionLine(d, 2, p1, kT10));
         },
         [](iscsi_manager& m) { return m.removeTargetPortal2("10.0.0.1", kT1, 3260); }, 0, {},
         {Delete(kT1, p1), Delete(kT1, "10.0.0.1:9326"), Delete(kT10, p1), Logout(kT1, "10.0.0.1:9326"),
          Logout(kT10, p1)}},
        {"a delete the tool refuses (exit 21, its words on standard error) is a failure",
         [&](const Distribution& d, BlScriptedRunner* r) {
             Reply(r, kNodeList, 0, NodeLine(d, p1, kT1));
             // With no session there is no logout to run, so the removal goes straight to the
             // delete.
             Reply(r, kSessionList, kNoObjects, "");
             // The record was listed a moment before, so this 21 is a refusal and not an empty
             // result; the removal must return -1.
             Reply(r, Delete(kT1, p1), kNoObjects, "");
         },
         [](iscsi_manager& m) { return m.removeTargetPortal2("10.0.0.1", kT1, 3260); }, -1, {Delete(kT1, p1)}, {}},
        {"only the task's target at its portal is logged out and deleted, not the address's others",
         [&](const Distribution& d, BlScriptedRunner* r) {
             Reply(r, kNodeList, 0,
                   NodeLine(d, p1, kT1) + NodeLine(d, "10.0.0.1:9326", kT2) + NodeLine(d, p1, kT10) +
                       NodeLine(d, "10.0.0.1:9326", kT1) + NodeLine(d, "10.0.0.12:3260", kT1));
             // Sessions 1 to 5 mirror the five records, so only session 1 may be logged out.
             Reply(r, kSessionList, 0,
                   SessionLine(d, 1, p1, kT1) + SessionLine(d, 2, "10.0.0.1:9326", kT2) + SessionLine(d, 3, p1, kT10) +
                       SessionLine(d, 4, "10.0.0.1:9326", kT1) + SessionLine(d, 5, "10.0.0.12:3260", kT1));
             Reply(r, Logout(kT1, p1), 0, "");
             Reply(r, Delete(kT1, p1), 0, "");
         },
         [](iscsi_manager& m) { return m.removeTargetPortal2("10.0.0.1", kT1, 3260); }, 0,
         {Logout(kT1, p1), Delete(kT1, p1)},
         {Logout(kT2, "10.0.0.1:9326"), Logout(kT10, p1), Logout(kT1, "10.0.0.1:9326"), Logout(kT1, "10.0.0.12:3260"),
          Delete(kT2, "10.0.0.1:9326"), Delete(kT10, p1), Delete(kT1, "10.0.0.1:9326"),
          {"iscsiadm", "-m", "node", "-p", p1, "--o=delete"}}},
        {"a removal whose session scan fails deletes nothing and fails",
         [&](const Distribution& d, BlScriptedRunner* r) {
             Reply(r, kNodeList, 0, NodeLine(d, p1, kT1));
             // Any exit code but 0 and 21 leaves it unknown whether a session exists. Deleting the
             // record then could leave a live session without one, so the removal stops and
             // returns -1.
             Reply(r, kSessionList, 6, "");
         },
         [](iscsi_manager& m) { return m.removeTargetPortal2("10.0.0.1", kT1, 3260); }, -1, {kSessionList},
         {Delete(kT1, p1), Logout(kT1, p1)}},
        {"a logout whose node scan fails (exit 6) tries nothing and fails",
         [&](const Distribution&, BlScriptedRunner* r) { Reply(r, kNodeList, 6, ""); },
         [](iscsi_manager& m) { return m.logoutIscsiTargetPortal(kT1, true, 3260, "10.0.0.1"); }, -1, {kNodeList},
         {Logout(kT1, p1)}},
        {"a logout whose session scan cannot run tries nothing and fails",
         [&](const Distribution& d, BlScriptedRunner* r) {
             Reply(r, kNodeList, 0, NodeLine(d, p1, kT1));
             // Built by hand because Reply() cannot express a command that fails to start, which
             // is a different failure from one that runs and exits with an error.
             BlScriptedRunner::Reply broken;
             broken.pattern = kSessionList;
             broken.start_fails = true;
             r->Add(broken);
         },
         [](iscsi_manager& m) { return m.logoutIscsiTargetPortal(kT1, true, 3260, "10.0.0.1"); }, -1, {kSessionList},
         {Logout(kT1, p1)}},
        {"a login whose node scan fails runs no login",
         [&](const Distribution&, BlScriptedRunner* r) { Reply(r, kNodeList, 6, ""); },
         [](iscsi_manager& m) { return m.loginIscsiTargetPortal(kT1, 3260, "10.0.0.1"); }, -1, {kNodeList},
         {Login(kT1, p1)}},
        {"the target's record is made one the initiator never logs in to by itself",
         [&](const Distribution&, BlScriptedRunner* r) { Reply(r, Manual(kT1, "[fd00::1]:9326"), 0, ""); },
         [](iscsi_manager& m) { return m.setNodeStartupManual(kT1, 9326, "fd00::1"); }, 0,
         {Manual(kT1, "[fd00::1]:9326")}, {}},
        {"a target the discovery did not record cannot be made manual",
         [&](const Distribution&, BlScriptedRunner* r) { Reply(r, Manual(kT1, p1), kNoObjects, ""); },
         [](iscsi_manager& m) { return m.setNodeStartupManual(kT1, 3260, "10.0.0.1"); }, -1, {Manual(kT1, p1)}, {}},
        {"a rescan the tool refuses is a failure",
         [&](const Distribution&, BlScriptedRunner* r) { Reply(r, Rescan(kT1, p1), kNoObjects, ""); },
         [](iscsi_manager& m) { return m.RescanTarget("10.0.0.1", 3260, kT1) ? 0 : -1; }, -1, {Rescan(kT1, p1)}, {}},
        {"a rescan the tool does is a success",
         [&](const Distribution&, BlScriptedRunner* r) { Reply(r, Rescan(kT1, p1), 0, ""); },
         [](iscsi_manager& m) { return m.RescanTarget("10.0.0.1", 3260, kT1) ? 0 : -1; }, 0, {Rescan(kT1, p1)}, {}},
    };
    // Runs each case with the texts of each distribution, so a parser that fits only one tool
    // version fails under the name of the other.
    for (const Distribution& d : kDistributions) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(d.name) + ": " + c.what);
            // A new runner for each case, so that replies and recorded calls do not carry over. It
            // is not handed to iscsi_manager: being in scope is enough for commands to reach it.
            BlScriptedRunner runner;
            c.script(d, &runner);
            iscsi_manager m;
            EXPECT_EQ(c.result, c.op(m));
            // Taken after the operation has finished; the checks below look at what really ran,
            // not just at the returned value.
            const std::vector<Argv> calls = runner.Calls();
            // The message shows the last word of the command, such as "-l", "-u" or "--o=delete",
            // which is usually enough to tell which step was missed.
            for (const Argv& a : c.must_run) EXPECT_TRUE(Called(calls, a)) << a[a.size() - 1];
            for (const Argv& a : c.must_not_run) EXPECT_FALSE(Called(calls, a)) << a[a.size() - 1];
            EXPECT_TRUE(runner.Unmatched().empty());
        }
    }
}

// A discovery fills each entry from the portal that was asked, and an entry starts as offline
// because finding a target is not logging in to it.
TEST(IscsiManager, DiscoveredTargetsCarryThePortalAskedAndNothingIsLeftToGuess) {
    BlScriptedRunner runner;
    Reply(&runner, Discover("10.0.0.1:9326"), 0, "10.0.0.1:9326,1 " + kT1 + "\n10.0.0.1:9326,1 " + kT2 + "\n");
    Reply(&runner, Discover("10.0.0.2:9326"), 0, "");
    iscsi_manager m;
    std::vector<iscsiInfo> found;
    ASSERT_EQ(0, m.discoveryIscsiTargetPortal("10.0.0.1", 9326, &found));
    ASSERT_EQ(2u, found.size());
    EXPECT_EQ(kT2, found[1].targetName);
    EXPECT_EQ("10.0.0.1", found[1].ip_addr);
    // The field named portal holds the port number alone; the address is in ip_addr.
    EXPECT_EQ(9326, found[1].portal);
    EXPECT_EQ(bl::ISCSI_NODE_STATUS_OFFLINE, found[1].status);
    // Exit 0 with no output is a successful discovery of nothing. The two entries found before
    // stay in the list.
    EXPECT_EQ(0, m.discoveryIscsiTargetPortal("10.0.0.2", 9326, &found));
    EXPECT_EQ(2u, found.size());

    // Filled beforehand so that the check can tell an emptied vector from one left untouched. The
    // call succeeds and reports no disk numbers.
    std::vector<int> disks = {3, 4};
    EXPECT_EQ(0, m.getAllDiskNumberInNode(kT1, disks));
    EXPECT_TRUE(disks.empty());
}

// The session list reads the node database: Red Hat keeps it under
// /var/lib/iscsi, Debian under /etc/iscsi.
TEST(IscsiManager, SessionListFromTheNodeDatabase) {
    for (const char* database : {"/var/lib/iscsi/nodes/", "/etc/iscsi/nodes/"}) {
        SCOPED_TRACE(database);
        // The process id keeps parallel runs apart, and the removal that follows clears what an
        // earlier run with the same id may have left behind.
        const std::string root = std::filesystem::temp_directory_path() / ("iscsi-db-" + std::to_string(getpid()));
        std::filesystem::remove_all(root);
        // A record is a directory path here: the target name, then the address and port joined by
        // a comma. The directories alone are enough for the listing.
        std::filesystem::create_directories(root + database + kT1 + "/10.0.0.1,3260");
        std::filesystem::create_directories(root + database + kT10 + "/10.0.0.1,3260");
        // While this object lives, the database paths are looked up below the temporary root, so
        // the host's own records are not read.
        bl::BlSysRootScope scope(root);
        BlScriptedRunner runner;
        // Only t10 has a session. Both targets have a record at the same portal, so t1 must come
        // out offline even though its name is the start of t10's.
        Reply(&runner, kSessionList, 0, SessionLine(kDistributions[0], 1, "10.0.0.1:3260", kT10));
        iscsi_manager m;
        std::vector<iscsiInfo> list;
        ASSERT_EQ(0, m.getSessionList("10.0.0.1", list, false, 3260));
        ASSERT_EQ(2u, list.size());
        for (const iscsiInfo& i : list) {
            EXPECT_EQ(i.targetName == kT10 ? bl::ISCSI_NODE_STATUS_ONLINE : bl::ISCSI_NODE_STATUS_OFFLINE, i.status)
                << i.targetName;
        }
        // Emptied so that the next count covers the second call alone.
        list.clear();
        ASSERT_EQ(0, m.getSessionList("10.0.0.12", list, false, 3260));
        ASSERT_EQ(2u, list.size());
        EXPECT_EQ(bl::ISCSI_NODE_STATUS_OFFLINE, list[0].status);
        EXPECT_EQ(bl::ISCSI_NODE_STATUS_OFFLINE, list[1].status);
        std::filesystem::remove_all(root);
    }
}

namespace {

// Lets the listing, change and deletion of node records run the real tool; every
// other command goes to the scripted runner installed before it.
class RealNodeRecords : public bl::IBlCommandRunner {
public:
    // Installs itself and keeps the runner that was active. The scripted runner has to be created
    // first: objects are destroyed in reverse order, so this one puts it back while it still
    // exists.
    explicit RealNodeRecords(bl::IBlCommandRunner* scripted) : _scripted(scripted) {
        _previous = bl::BlSetCommandRunner(this);
    }
    ~RealNodeRecords() { bl::BlSetCommandRunner(_previous); }
    // Returning false means the command was not taken here, and the real tool then runs it. Such
    // commands do not reach the scripted runner, so its Calls() holds neither real listings nor
    // real deletions.
    bool Run(const Argv& argv, const bl::BlCommandOptions& options, bl::BlCommandResult* result) override {
        // The empty check comes first because back() on an empty vector is undefined. A deletion
        // is known by its last word, an update by a word anywhere in the command.
        const bool record_change =
            !argv.empty() && (argv.back() == "--o=delete" || std::find(argv.begin(), argv.end(), "update") != argv.end());
        if (argv == kNodeList || record_change) return false;
        return _scripted->Run(argv, options, result);
    }

private:
    // Borrowed, not owned; it must outlive this object.
    bl::IBlCommandRunner* _scripted;
    bl::IBlCommandRunner* _previous;
};

}  // namespace

namespace {

// Empty node databases of this test alone: a tmpfs over each place an
// initiator keeps its records (Red Hat's /var/lib/iscsi, Debian's
// /etc/iscsi), so no run can read, write or delete the host's own. A place
// that does not exist is never made on the host (a mount namespace does not
// isolate a mkdir, and a killed run would leave it): its parent gets an
// overlay whose changes go to a tmpfs of this namespace, and the place is
// made in that. Needs a private mount namespace.
class PrivateNodeDatabases {
public:
    // A failure returns early with _ok still false. The constructor has completed all the same, so
    // the destructor runs and undoes the mounts made so far. Callers have to check ok() before
    // they run the tool.
    PrivateNodeDatabases() {
        for (const char* dir : {"/etc/iscsi", "/var/lib/iscsi"}) {
            struct stat st;
            // Only a place that is missing takes the overlay route; an existing directory is
            // simply covered by the tmpfs of the next step.
            if (stat(dir, &st) != 0 && !MadeInOverlay(dir)) return;
            if (mount("none", dir, "tmpfs", 0, "size=4m,mode=0700") != 0) return;
            _mounted.push_back(dir);
        }
        _ok = true;
    }
    // Unmounts in reverse, since later mounts lie on top of earlier ones: the tmpfs over the
    // place, then the overlay on its parent, then the tmpfs that holds the overlay's changes.
    // MNT_DETACH lets this work even while something is still in use. The scratch directory is a
    // member and goes only after this body, when nothing is mounted in it.
    ~PrivateNodeDatabases() {
        for (size_t i = _mounted.size(); i-- > 0;) umount2(_mounted[i].c_str(), MNT_DETACH);
    }
    bool ok() const { return _ok; }

private:
    bool MadeInOverlay(const std::string& dir) {
        // For /var/lib/iscsi this is /var/lib, for /etc/iscsi it is /etc.
        const std::string parent = dir.substr(0, dir.rfind('/'));
        // The number of mounts so far serves as a unique name. If both places are missing, the
        // first uses 0; its three mounts follow, so the second uses 3.
        const std::string changes = _scratch.path() + "/" + std::to_string(_mounted.size());
        if (mkdir(changes.c_str(), 0700) != 0 || mount("none", changes.c_str(), "tmpfs", 0, "size=1m") != 0) {
            return false;
        }
        // Recorded at once, so that a failure in a later step still gets this mount undone.
        _mounted.push_back(changes);
        // An overlay needs its upper and work directories on one file system, which is why both
        // are made inside the same tmpfs.
        if (mkdir((changes + "/upper").c_str(), 0755) != 0 || mkdir((changes + "/work").c_str(), 0755) != 0) {
            return false;
        }
        const std::string options = "lowerdir=" + parent + ",upperdir=" + changes + "/upper,workdir=" + changes + "/work";
        // Mounted over the parent itself: its existing entries stay visible from the lower layer,
        // while anything new is written to the upper one.
        if (mount("overlay", parent.c_str(), "overlay", 0, options.c_str()) != 0) return false;
        _mounted.push_back(parent);
        // With the overlay in place this directory lands in the tmpfs, not on the host. Done any
        // earlier, it would be created for real.
        return mkdir(dir.c_str(), 0700) == 0;
    }

    storagetest::TempDir _scratch;
    bool _ok = false;
    // In the order of mounting, which the destructor depends on.
    std::vector<std::string> _mounted;
};

}  // namespace

// Drives the manager against records that iscsiadm itself writes, while sessions, logins and
// logouts stay scripted. The blocks share one database and run in order: each starts from the
// records the previous one left, and the sorted listings near the end show what was really
// deleted.
TEST(IscsiRealNodeRecords, OnlyTheTargetAtItsPortalIsLoggedOutAndDeleted) {
    if (!storagetest::IsRoot()) GTEST_SKIP() << "needs root (a private node database)";
    if (storagetest::Shell("command -v iscsiadm >/dev/null") != 0) GTEST_SKIP() << "iscsiadm is not installed";
    ASSERT_TRUE(storagetest::EnterPrivateMountNamespace());
    // Without the daemon's configuration the tool does not try to start the
    // daemon either.
    PrivateNodeDatabases databases;
    // Without the private databases the commands below would change the host's own records, so the
    // test must stop here.
    ASSERT_TRUE(databases.ok());
    struct Record {
        std::string target;
        std::string portal;
    };
    const Record records[] = {
        {kT1, "127.0.0.1:3260"},
        {kT10, "127.0.0.1:3260"},
        {kT1, "127.0.0.1:9326"},
        {kT1, "127.0.0.12:3260"},
        {kT2, "[fd00::1]:9326"},
    };
    // The portal is put in single quotes because the shell could otherwise treat the brackets of
    // an IPv6 address as a file name pattern.
    for (const Record& r : records) {
        ASSERT_EQ(0, storagetest::Shell("iscsiadm -m node -o new -T " + r.target + " -p '" + r.portal +
                                        "' >/dev/null 2>&1"));
    }
    // As a distribution's default start-up makes them.
    ASSERT_EQ(0, storagetest::Shell("iscsiadm -m node -o update -n node.startup -v automatic >/dev/null 2>&1"));
    const Distribution& debian = kDistributions[0];
    const std::string p1 = "127.0.0.1:3260";
    {
        // t1 at 127.0.0.1 has no session, though t10's line and t1's line at
        // 127.0.0.12 both hold "t1" and "127.0.0.1": the login runs.
        BlScriptedRunner scripted;
        Reply(&scripted, kSessionList, 0,
              SessionLine(debian, 1, p1, kT10) + SessionLine(debian, 2, "127.0.0.12:3260", kT1), 1);
        Reply(&scripted, Login(kT1, p1), 0, LoginOk(kT1, "127.0.0.1", 3260));
        // The list after the login, with session 3 as the new one that confirms it.
        Reply(&scripted, kSessionList, 0,
              SessionLine(debian, 1, p1, kT10) + SessionLine(debian, 2, "127.0.0.12:3260", kT1) +
                  SessionLine(debian, 3, p1, kT1));
        // Declared after the scripted runner and before the manager is used: from here on node
        // listings come from the real database.
        RealNodeRecords real(&scripted);
        iscsi_manager m;
        EXPECT_EQ(0, m.loginIscsiTargetPortal(kT1, 3260, "127.0.0.1"));
        EXPECT_EQ(1, Count(scripted.Calls(), "-l"));
        // No record of t10 at 127.0.0.12: refused without a login.
        EXPECT_EQ(-1, m.loginIscsiTargetPortal(kT10, 3260, "127.0.0.12"));
        // Still 1: the refused call added no login.
        EXPECT_EQ(1, Count(scripted.Calls(), "-l"));
        EXPECT_TRUE(scripted.Unmatched().empty());
    }
    {
        // The record is changed for real, and only that one.
        BlScriptedRunner scripted;
        // The scripted runner has no replies at all. The update is passed to the real tool, and
        // any other command would turn up as unmatched.
        RealNodeRecords real(&scripted);
        iscsi_manager m;
        EXPECT_EQ(0, m.setNodeStartupManual(kT1, 3260, "127.0.0.1"));
        // The record of t2 is at [fd00::1]:9326, so the tool finds none at this portal and the
        // update fails.
        EXPECT_EQ(-1, m.setNodeStartupManual(kT2, 3260, "127.0.0.1"));
        EXPECT_TRUE(scripted.Unmatched().empty());
        std::string text;
        ASSERT_EQ(0, storagetest::Shell("iscsiadm -m node -T " + kT1 + " -p " + p1 + " 2>/dev/null", &text));
        EXPECT_NE(std::string::npos, text.find("node.startup = manual\n")) << text;
        // The record of the same target at port 9326 must still be automatic, which shows that the
        // update was limited by portal as well as by name.
        ASSERT_EQ(0, storagetest::Shell("iscsiadm -m node -T " + kT1 + " -p 127.0.0.1:9326 2>/dev/null", &text));
        EXPECT_NE(std::string::npos, text.find("node.startup = automatic\n")) << text;
    }
    {
        // Of the address's sessions only t1's at port 3260 is logged out,
        // and only its record deleted for real.
        BlScriptedRunner scripted;
        // Three sessions at the same address; only session 3 has both the target and the port.
        Reply(&scripted, kSessionList, 0,
              SessionLine(debian, 1, p1, kT10) + SessionLine(debian, 3, p1, kT1) +
                  SessionLine(debian, 4, "127.0.0.1:9326", kT1));
        Reply(&scripted, Logout(kT1, p1), 0, "");
        RealNodeRecords real(&scripted);
        iscsi_manager m;
        EXPECT_EQ(0, m.removeTargetPortal2("127.0.0.1", kT1, 3260));
        // Only the logout can be counted here. The deletion goes to the real tool, and the listing
        // below proves it.
        EXPECT_EQ(1, Count(scripted.Calls(), "-u"));
        EXPECT_TRUE(scripted.Unmatched().empty());
    }
    std::string left;
    ASSERT_EQ(0, storagetest::Shell("iscsiadm -m node 2>/dev/null | LC_ALL=C sort", &left));
    EXPECT_EQ("127.0.0.12:3260,4294967295 " + kT1 + "\n127.0.0.1:3260,4294967295 " + kT10 +
                  "\n127.0.0.1:9326,4294967295 " + kT1 + "\n[fd00::1]:9326,4294967295 " + kT2 + "\n",
              left);
    {
        BlScriptedRunner scripted;
        Reply(&scripted, kSessionList, kNoObjects, "");
        RealNodeRecords real(&scripted);
        iscsi_manager m;
        // The record was made as [fd00::1]; the longer spelling of the same address has to find
        // and delete it.
        EXPECT_EQ(0, m.removeTargetPortal2("fd00:0::1", kT2, 9326));
        // Nothing of it is left to delete a second time.
        EXPECT_EQ(0, m.removeTargetPortal2("fd00::1", kT2, 9326));
        EXPECT_TRUE(scripted.Unmatched().empty());
    }
    // Only t2's record has gone since the last listing. The second removal found nothing, returned
    // 0 and left the other three alone.
    ASSERT_EQ(0, storagetest::Shell("iscsiadm -m node 2>/dev/null | LC_ALL=C sort", &left));
    EXPECT_EQ("127.0.0.12:3260,4294967295 " + kT1 + "\n127.0.0.1:3260,4294967295 " + kT10 +
                  "\n127.0.0.1:9326,4294967295 " + kT1 + "\n",
              left);
}
