// testkit-server: the control-server stand-in for running an agent by hand,
// optionally with the data-server stand-in beside it.
//
//   testkit-server [--listen ADDR] [--port N] [--key-file PATH] [--orders DIR]
//                  [--refuse CODE | --ignore-handshake]
//                  [--data-port N [--images DIR] [--stored DIR] [--data-rate BYTES]
//                   [--shuffle] [--ack-records] [--changes-after-copy]
//                   [--log-changes N] [--save-changes FILE]]
//                  [--kernel-stand-in]
//   testkit-server --check-points FILE ID:WRITES_LOG...
//   testkit-server --check-shared-points FILE ID:WRITES_LOG...
//
// The port defaults to 9001; 0 takes a free port, which the first line names.
// Without --key-file the link runs without encryption. After the agent's
// first handshake, every file of DIR (in name order) is sent as one control
// order, with packet sequence numbers 1, 2, ... one second apart. Files that
// appear in DIR later (names starting with '.' are skipped, so write one
// under such a name and rename it) are sent the same way, each once. Every
// message of the agent is printed. SIGINT or SIGTERM ends it.
//
// With --data-port the data server listens on that port too (same address
// and key; 0 takes a free port, which its line names): it writes each
// backed-up volume to DIR/<volume> (--images, default the current directory)
// and serves DIR/<volume path> (--stored) back for a recovery. --data-rate
// makes it a slow server that reads at most BYTES per second per connection.
// --shuffle serves a recovery's records in a shuffled order.
//
// The kernel module streams change records over a connection of its own and
// waits for an acknowledgement of each: --ack-records sends them.
// --changes-after-copy holds a volume's change records until the agent's
// full copy of that volume has ended, then applies them in order over it and
// the later ones as they arrive, so the image is the copy with the changes on
// top (without it every record is written as it arrives). --log-changes N
// prints one line for the 1st, (N+1)th, ... change record:
//   [data] change record K: volume V offset O length L timestamp T seq S, applied
// ("held until the full copy ends" in place of "applied" while held; a
// non-zero timestamp marks a consistency point), a line when a change stream
// or a full copy starts, and, when the copy of a volume has ended and its
// held records are applied:
//   [data] replica of V complete: full copy ended, H held change records applied over it ...
//
// SIGUSR1 closes the data server's newest change-stream connection (the
// kernel module's link) and prints "[data] change link dropped after K change
// records", so the module's sender has to come back over a new link.
//
// --save-changes FILE appends every change record, as the data server
// applies it to its image, to FILE; --check-points then checks, at each of
// those records that carries a time stamp, that the replica is a state the
// writers' sectors passed through (testkit/point_check.h says how writers tag
// their sectors and log their writes), prints
//   [points] R change records, P consistency points, W checked writes: ok
// (or ": FAILED: why") and exits 0 only when every point holds.
//
// With --kernel-stand-in the kernel module's stand-in serves the test netlink
// port in this process too (a test-bed agent's kernel commands go there).
#include <dirent.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/control_server.h"
#include "testkit/data_server.h"
#include "testkit/kernel_module_stand_in.h"
#include "testkit/point_check.h"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_drop_change_link{false};

void OnSignal(int) { g_stop = true; }
void OnDropSignal(int) { g_drop_change_link = true; }

void Usage(const char* name) {
  std::fprintf(stderr,
               "usage: %s [--listen ADDR] [--port N] [--key-file PATH] [--orders DIR]\n"
               "          [--refuse CODE | --ignore-handshake]\n"
               "          [--data-port N [--images DIR] [--stored DIR] [--data-rate BYTES]\n"
               "           [--shuffle] [--ack-records] [--changes-after-copy] [--log-changes N]\n"
               "           [--save-changes FILE]]\n"
               "          [--kernel-stand-in]\n"
               "       %s --check-points FILE ID:WRITES_LOG...\n"
               "       %s --check-shared-points FILE ID:WRITES_LOG...\n"
               "  --ack-records         acknowledge every change record (the kernel module waits for each)\n"
               "  --changes-after-copy  hold a volume's change records until its full copy has ended,\n"
               "                        then apply them in order; later ones as they arrive\n"
               "  --log-changes N       one line for every Nth change record, and one per volume whose\n"
               "                        replica is complete (\"[data] replica of VOLUME complete: ...\")\n"
               "  --save-changes FILE   append every change record, as applied, to FILE\n"
               "  --check-points FILE   check the consistency points of the records saved in FILE\n"
               "                        against the writers' logs (testkit/point_check.h)\n"
               "  --check-shared-points FILE  the same for writers at once over shared sectors, whose\n"
               "                        logs give each write's issue and completion times\n",
               name, name, name);
}

bool ReadKey(const std::string& path, std::string* key) {
  std::ifstream in(path);
  if (!in) return false;
  std::string text;
  std::getline(in, text);
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
  if (text.size() != 32) return false;
  *key = text;
  return true;
}

std::vector<std::string> ListOrders(const std::string& dir) {
  std::vector<std::string> files;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    files.push_back(dir + "/" + name);
  }
  closedir(d);
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  testkit::ControlServer::Options options;
  options.link.port = 9001;
  options.link.encrypt = false;
  options.echo = true;
  std::string orders_dir;
  int data_port = -1;
  uint64_t data_rate = 0;
  bool kernel_stand_in = false;
  std::string images_dir = ".";
  std::string stored_dir;
  bool shuffle = false;
  bool ack_records = false;
  bool changes_after_copy = false;
  int log_changes = 0;
  std::string save_changes, check_points;
  bool shared_points = false;
  static const option kLong[] = {
      {"listen", required_argument, nullptr, 'l'}, {"port", required_argument, nullptr, 'p'},
      {"key-file", required_argument, nullptr, 'k'}, {"orders", required_argument, nullptr, 'o'},
      {"refuse", required_argument, nullptr, 'r'}, {"ignore-handshake", no_argument, nullptr, 'i'},
      {"help", no_argument, nullptr, 'h'}, {"data-port", required_argument, nullptr, 'D'},
      {"images", required_argument, nullptr, 'I'}, {"stored", required_argument, nullptr, 'S'},
      {"data-rate", required_argument, nullptr, 'R'}, {"kernel-stand-in", no_argument, nullptr, 'K'},
      {"shuffle", no_argument, nullptr, 'U'}, {"ack-records", no_argument, nullptr, 'A'},
      {"changes-after-copy", no_argument, nullptr, 'C'}, {"log-changes", required_argument, nullptr, 'L'},
      {"save-changes", required_argument, nullptr, 'W'}, {"check-points", required_argument, nullptr, 'P'},
      {"check-shared-points", required_argument, nullptr, 'Q'}, {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "l:p:k:o:r:ih", kLong, nullptr)) != -1) {
    switch (c) {
      case 'l':
        options.link.bind_ip = optarg;
        break;
      case 'p':
        options.link.port = static_cast<uint16_t>(std::atoi(optarg));
        break;
      case 'k':
        if (!ReadKey(optarg, &options.link.key_text)) {
          std::fprintf(stderr, "cannot read a 32-character key from %s\n", optarg);
          return 2;
        }
        options.link.encrypt = true;
        break;
      case 'o':
        orders_dir = optarg;
        break;
      case 'r':
        options.handshake = testkit::HandshakeReply::Refuse;
        options.refuse_code = std::atoi(optarg);
        break;
      case 'i':
        options.handshake = testkit::HandshakeReply::Ignore;
        break;
      case 'D':
        data_port = std::atoi(optarg);
        if (data_port < 0 || data_port > 65535) {
          std::fprintf(stderr, "--data-port takes a port from 0 to 65535\n");
          return 2;
        }
        break;
      case 'I':
        images_dir = optarg;
        break;
      case 'S':
        stored_dir = optarg;
        break;
      case 'R':
        data_rate = std::strtoull(optarg, nullptr, 10);
        break;
      case 'K':
        kernel_stand_in = true;
        break;
      case 'U':
        shuffle = true;
        break;
      case 'A':
        ack_records = true;
        break;
      case 'C':
        changes_after_copy = true;
        break;
      case 'L': {
        char* end = nullptr;
        const long n = std::strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || n < 1 || n > 1000000000) {
          std::fprintf(stderr, "--log-changes takes a number from 1 up\n");
          return 2;
        }
        log_changes = static_cast<int>(n);
        break;
      }
      case 'W':
        save_changes = optarg;
        break;
      case 'P':
      case 'Q':
        check_points = optarg;
        shared_points = c == 'Q';
        break;
      case 'h':
        Usage(argv[0]);
        return 0;
      default:
        Usage(argv[0]);
        return 2;
    }
  }
  if (!check_points.empty()) {
    std::vector<testkit::WriterLog> logs;
    for (int i = optind; i < argc; ++i) {
      const std::string arg = argv[i];
      const size_t colon = arg.find(':');
      char* end = nullptr;
      const unsigned long id = colon == std::string::npos ? 0 : std::strtoul(arg.c_str(), &end, 10);
      if (colon == std::string::npos || end != arg.c_str() + colon || id == 0) {
        std::fprintf(stderr, "--check-points takes ID:WRITES_LOG arguments, got %s\n", arg.c_str());
        return 2;
      }
      logs.push_back(testkit::WriterLog{static_cast<unsigned>(id), arg.substr(colon + 1)});
    }
    const testkit::PointCheckResult r = shared_points ? testkit::CheckSharedPoints(check_points, logs)
                                                      : testkit::CheckSavedPoints(check_points, logs);
    std::printf("[points] %d change records, %d consistency points, %d checked writes: %s%s\n", r.records,
                r.points, r.checked_writes, r.ok ? "ok" : "FAILED: ", r.error.c_str());
    return r.ok ? 0 : 1;
  }
  std::FILE* saved = nullptr;
  if (!save_changes.empty()) {
    saved = std::fopen(save_changes.c_str(), "ab");
    if (!saved) {
      std::fprintf(stderr, "cannot open %s: %s\n", save_changes.c_str(), std::strerror(errno));
      return 2;
    }
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGUSR1, OnDropSignal);

  testkit::ControlServer server;
  if (!server.Start(options)) return 1;
  std::printf("[control] listening on %s:%u, encryption %s\n", options.link.bind_ip.c_str(), server.Port(),
              options.link.encrypt ? "on" : "off");
  std::fflush(stdout);

  testkit::KernelModuleStandIn stand_in;
  if (kernel_stand_in) {
    if (!stand_in.Start(testkit::kKernelTestPort)) {
      server.Stop();
      return 1;
    }
    std::printf("[kernel] module stand-in on netlink port 0x%X\n", stand_in.Port());
    std::fflush(stdout);
  }

  testkit::DataServer data;
  if (data_port >= 0) {
    testkit::DataServer::Options d;
    d.bind_ip = options.link.bind_ip;
    d.port = static_cast<uint16_t>(data_port);
    d.encrypt = options.link.encrypt;
    d.key_text = options.link.key_text;
    d.image_dir = images_dir;
    d.recovery_dir = stored_dir;
    d.max_read_bytes_per_second = data_rate;
    d.shuffle = shuffle;
    d.shuffle_seed = static_cast<uint32_t>(time(nullptr));
    d.acknowledge_records = ack_records;
    d.changes_after_copy = changes_after_copy;
    d.log_changes = log_changes;
    if (saved) {
      d.on_change_applied = [saved](const testkit::Record& r, const std::string& data) {
        if (!testkit::AppendSavedRecord(saved, r.offset, static_cast<uint32_t>(data.size()), r.timestamp,
                                        data.data())) {
          std::printf("[data] cannot save change record seq %llu\n",
                      static_cast<unsigned long long>(r.sequence_number));
          std::fflush(stdout);
        }
      };
    }
    if (!data.Start(d)) {
      server.Stop();
      return 1;
    }
    std::printf("[data] listening on %s:%u, images in %s\n", d.bind_ip.c_str(), data.Port(),
                images_dir.c_str());
    std::fflush(stdout);
  }

  std::vector<std::string> sent_orders;
  uint64_t seq = 0;
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (g_drop_change_link.exchange(false) && data_port >= 0) {
      const int records = data.ChangeRecords();
      const int link = data.ChangeStreamConnection();
      if (link > 0 && data.Connections().DropConnection(link)) {
        std::printf("[data] change link dropped after %d change records\n", records);
      } else {
        std::printf("[data] no change link to drop\n");
      }
      std::fflush(stdout);
    }
    if (orders_dir.empty() || server.Handshakes() == 0) continue;
    std::string next;
    for (const std::string& file : ListOrders(orders_dir)) {
      if (std::find(sent_orders.begin(), sent_orders.end(), file) == sent_orders.end()) {
        next = file;
        break;
      }
    }
    if (next.empty()) continue;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::ifstream in(next);
    std::stringstream text;
    text << in.rdbuf();
    ++seq;
    const bool ok = server.SendOrder(seq, text.str());
    std::printf("[control] order %s sent with packet seq %llu: %s\n", next.c_str(),
                static_cast<unsigned long long>(seq), ok ? "ok" : "failed");
    std::fflush(stdout);
    sent_orders.push_back(next);
  }
  if (kernel_stand_in) stand_in.Stop();
  if (data_port >= 0) {
    data.Stop();
    std::printf("[data] %d records (%d change records), %d separators, %d served, %d protocol errors\n",
                data.Records(), data.ChangeRecords(), data.Separators(), data.Served(), data.ProtocolErrors());
  }
  server.Stop();
  return 0;
}
