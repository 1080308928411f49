// The process shell: options, the exit-status marker, daemonising, the
// signals handled synchronously, and the service's life cycle.
#ifndef WARDLEN_SRC_BF_APPLICATION_H
#define WARDLEN_SRC_BF_APPLICATION_H

#include <signal.h>

#include <string>

#include "src/i_service.h"

const char* const DEFAULT_CONF_DIR = "/etc/";
const char* const DEFAULT_LOCK_DIR = "/var/opt/";

// Raises the core-file limit; 1 on success, 0 when it can be neither read nor
// raised.
int OpenCoreDump();

class BfApplication {
public:
    // Makes the service, a CdpLinuxAgent that lives until the process ends.
    BfApplication();
    ~BfApplication();

    // 0 after help, version or an orderly stop; -1 after any failure.
    int bf_main(int argc, char** argv);
    // True to go on, false to stop with -1.
    bool ArgParse(int argc, char** argv);

    const std::string& GetConfDir() const { return _conf_dir; }
    const std::string& GetConfFile() const { return _conf_file; }
    bool IsRunAsDaemon() const { return _run_as_daemon; }
    bool IsExit() const { return _exit_flag; }
    // The marker file, under the system root.
    static std::string GetLockFilePath();

private:
    void _ParseProcName(const char* argv0);
    bool _CheckAndSetConf();
    const std::string& _GetProcName() const { return _proc_name; }
    void _ShowArgError(const std::string& message, bool with_help);
    void _ShowHelp();
    void _ShowVersion();
    int _CheckLastExitStatus();
    int _SetExitStatus(char status);
    bool _RunAsDaemon();
    bool _BlockSignal();
    void _WaitSignal();
    void _SigHandler(int signo);
    bool _InitService();
    bool _StartService();

    std::string _conf_dir;
    std::string _conf_file;
    std::string _proc_name;
    bool _run_as_daemon;
    bool _exit_flag;
    sigset_t _mask;
    sigset_t _old_mask;
    IService* _service;
};

#endif  // WARDLEN_SRC_BF_APPLICATION_H
