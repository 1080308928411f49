/*
 * Runs the daemon from option parsing to orderly exit. bf_main drives it: ArgParse fills the
 * configuration path and flags, the marker file tells how the last run ended, then the process
 * optionally detaches, blocks its signals, initialises and starts the service, and sits in sigwait
 * until SIGTERM. The marker holds '1' while a run is in progress and gets '0' only after the
 * service has been stopped and deleted, so a run that ends earlier leaves '1' for the next start
 * to report.
 */
#include "src/bf_application.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <new>

#include "common/config/wardlen_config_service.h"
#include "define/ozm_common_error.h"
#include "libbasic/bl_arg_parser.h"
#include "libbasic/bl_log.h"
#include "libbasic/bl_sys_paths.h"
#include "src/cdp_linux_agent.h"

namespace {

// The option table. The long names are the ones the help text shows.
const bl::BlArgParser::Option kOptions[] = {
    {'h', "help", bl::BlArgParser::no},
    {'v', "version", bl::BlArgParser::no},
    {'b', "daemon", bl::BlArgParser::no},
    {'d', "directory", bl::BlArgParser::yes},
    {'f', "file", bl::BlArgParser::yes},
    {0, nullptr, bl::BlArgParser::no},
};

// The service, held here so that it stays reachable until it is deleted
// after an orderly stop (or the process ends on a failure path).
IService* g_default_service = nullptr;

// The file, line and function logged are this helper's own, so the message has to name the failing
// step.
void InitError(const char* message) {
    CommonLog(bl::BL_LOG_ERROR, bl::BL_LOG_MODULE_SYSTEM, "Init",
              OZM_ERROR_TO_STRING(OZM_ERROR_SERVICE_INIT_FAILED, OZM_ERROR_LANG_EN), __FILE__, __LINE__,
              __FUNCTION__, "%s", message);
}

}  // namespace

// Tries to lift both the soft and the hard limit first, which needs privilege when the hard limit
// is finite. If that is refused, the soft limit goes up to the existing hard one: soft 0 and hard
// 4096 become 4096 and 4096, and the result is still 1.
int OpenCoreDump() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_CORE, &limit) != 0) return 0;
    struct rlimit unlimited;
    unlimited.rlim_cur = RLIM_INFINITY;
    unlimited.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_CORE, &unlimited) == 0) return 1;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_CORE, &limit) == 0 ? 1 : 0;
}

// A second BfApplication shares the service already held in g_default_service. A failed allocation
// leaves _service null, which _InitService reports as a failure.
BfApplication::BfApplication() : _run_as_daemon(false), _exit_flag(false), _service(nullptr) {
    sigemptyset(&_mask);
    sigemptyset(&_old_mask);
    if (g_default_service == nullptr) g_default_service = new (std::nothrow) cdp::CdpLinuxAgent();
    _service = g_default_service;
}

BfApplication::~BfApplication() {}

std::string BfApplication::GetLockFilePath() {
    return bl::BlSysPaths::Get(std::string(DEFAULT_LOCK_DIR) + cdp::CDP_AGENT_LOCK_FILE);
}

// Keeps what follows the last slash: "/usr/sbin/agentd" gives "agentd", a name without a slash
// stays whole, and a null argv0 gives an empty name.
void BfApplication::_ParseProcName(const char* argv0) {
    const std::string text = argv0 != nullptr ? argv0 : "";
    const std::string::size_type slash = text.rfind('/');
    _proc_name = slash == std::string::npos ? text : text.substr(slash + 1);
}

// Options take effect in the order the parser yields them, so a repeated -d or -f keeps its last
// value, and -h or -v ends the parse at once. Those two return true with _exit_flag set, which
// bf_main turns into exit code 0.
bool BfApplication::ArgParse(int argc, char** argv) {
    _ParseProcName(argc > 0 ? argv[0] : nullptr);
    bl::BlArgParser parser(argc, argv, kOptions, false);
    if (!parser.error().empty()) {
        _ShowArgError(parser.error(), true);
        return false;
    }
    for (int i = 0; i < parser.arguments(); ++i) {
        const int code = parser.code(i);
        if (code == 0) break;
        switch (code) {
            case 'b':
                _run_as_daemon = true;
                break;
            case 'd':
                _conf_dir = parser.argument(i);
                break;
            case 'f':
                _conf_file = parser.argument(i);
                break;
            case 'h':
                _ShowHelp();
                _exit_flag = true;
                return true;
            case 'v':
                _ShowVersion();
                _exit_flag = true;
                return true;
            default:
                _exit_flag = true;
                return false;
        }
    }
    return _CheckAndSetConf();
}

bool BfApplication::_CheckAndSetConf() {
    // The default directory is a fixed system path; one given with -d is
    // taken as it is.
    if (_conf_dir.empty()) _conf_dir = bl::BlSysPaths::Get(DEFAULT_CONF_DIR);
    if (_conf_file.empty()) _conf_file = cdp::CDP_AGENT_CONFIG_FILE;
    return true;
}

// Logging is not set up while the options are read, so these texts also go
// straight to the terminal: help and version to standard output, argument
// errors to standard error.
void BfApplication::_ShowArgError(const std::string& message, bool with_help) {
    if (!message.empty()) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s:%s", _proc_name.c_str(), message.c_str());
        fprintf(stderr, "%s:%s\n", _proc_name.c_str(), message.c_str());
    }
    if (with_help) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "Try '%s -h or --help' for more information.", _proc_name.c_str());
        fprintf(stderr, "Try '%s -h or --help' for more information.\n", _proc_name.c_str());
    }
    fflush(stderr);
}

void BfApplication::_ShowHelp() {
    const std::string help = "Usage: " + _proc_name +
                             " [options]\nOptions:\n  -h, --help\t\tDisplay this help message and exit.\n"
                             "  -v, --version\t\tDisplay version information and exit.\n"
                             "  -b, --daemon\t\tRun this program as daemon.\n"
                             "  -d, --directory\tThe directory of config\n"
                             "  -f, --file\t\tThe config file name for this program.\n";
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "%s", help.c_str());
    fputs(help.c_str(), stdout);
    fflush(stdout);
}

void BfApplication::_ShowVersion() {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "v%d.%d", 1, 0);
    printf("v%d.%d\n", 1, 0);
    fflush(stdout);
}

// Returns 0 after an orderly exit or on a first run, and -1 when the marker can be neither opened
// nor created. A marker that opens is left holding '1' for the run now starting.
int BfApplication::_CheckLastExitStatus() {
    const std::string path = GetLockFilePath();
    std::ifstream probe(path.c_str());
    if (!probe.is_open()) {
        std::ofstream create(path.c_str(), std::ios::out | std::ios::trunc);
        if (!create.is_open()) return -1;
        create << '1';
        return 0;
    }
    probe.close();
    std::fstream marker(path.c_str(), std::ios::in | std::ios::out);
    if (!marker.is_open()) return -1;
    char status = '1';
    // An empty marker counts as an abnormal exit. The failed read sets the stream's error state,
    // and without clear() the seek and the write below would do nothing.
    if (!(marker >> status)) {
        status = '1';
        marker.clear();
    }
    marker.seekp(0, std::ios::beg);
    marker << '1';
    return status - '0';
}

int BfApplication::_SetExitStatus(char status) {
    std::ofstream marker(GetLockFilePath().c_str(), std::ios::out | std::ios::trunc);
    if (!marker.is_open()) return -1;
    marker << status;
    return 0;
}

// daemon(1, 0) keeps the working directory, so a relative -d path still resolves, and points the
// standard streams at /dev/null, so later messages on stderr are not seen.
bool BfApplication::_RunAsDaemon() { return daemon(1, 0) == 0; }

// sigwait needs these signals blocked, and threads started later inherit the mask, which leaves
// the signals to _WaitSignal. With SIGPIPE blocked, writing to a closed socket returns an error
// instead of ending the process.
bool BfApplication::_BlockSignal() {
    sigemptyset(&_mask);
    sigaddset(&_mask, SIGHUP);
    sigaddset(&_mask, SIGALRM);
    sigaddset(&_mask, SIGPIPE);
    sigaddset(&_mask, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &_mask, &_old_mask) != 0) {
        InitError("pthread_sigmask fail");
        return false;
    }
    return true;
}

void BfApplication::_WaitSignal() {
    while (!_exit_flag) {
        int signo = 0;
        if (sigwait(&_mask, &signo) != 0) {
            InitError("[BfApplication::_WaitSignal] wait signal error");
            continue;
        }
        _SigHandler(signo);
    }
}

// SIGHUP, SIGALRM and SIGPIPE are taken and dropped; SIGTERM alone ends the wait.
void BfApplication::_SigHandler(int signo) {
    if (signo == SIGTERM) _exit_flag = true;
}

bool BfApplication::_InitService() {
    if (_service == nullptr) return false;
    return _service->Init(_conf_dir.c_str(), _conf_file.c_str());
}

bool BfApplication::_StartService() { return _service->Start(); }

int BfApplication::bf_main(int argc, char** argv) {
    if (!ArgParse(argc, argv)) return -1;
    if (_exit_flag) return 0;

    // Comes after the help and version exit, so that those two leave the marker untouched.
    int status = _CheckLastExitStatus();
    if (status == -1) {
        InitError("check last exit status error");
        status = 0;
    } else if (status != 0) {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "************* %s last exit abnormally *************",
                 _proc_name.c_str());
        if (_service != nullptr) _service->BeforeStart(status);
    } else {
        TraceLog(__FILE__, __LINE__, __FUNCTION__, "************* %s last exit normally *************",
                 _proc_name.c_str());
        if (_service != nullptr) _service->BeforeStart(0);
    }
    // Has to come before the service starts threads, since only the calling thread survives the
    // fork.
    if (_run_as_daemon && !_RunAsDaemon()) {
        InitError("run as daemon error");
        return -1;
    }
    if (!_BlockSignal()) {
        InitError("block signal error");
        return -1;
    }
    if (!_InitService()) {
        InitError("init service error");
        fprintf(stderr, "%s: init service error\n", _proc_name.c_str());
        return -1;
    }
    if (!_StartService()) {
        InitError("start service error");
        fprintf(stderr, "%s: start service error\n", _proc_name.c_str());
        return -1;
    }
    _WaitSignal();
    _service->BeforeStop();
    _service->Stop();
    _service->AfterStop();
    // The client's destructor waits for the event tasks still queued in the
    // worker pool; after it no worker calls into the agent while the
    // process-wide services are torn down at exit.
    delete g_default_service;
    g_default_service = nullptr;
    _service = nullptr;
    _SetExitStatus('0');
    return 0;
}
