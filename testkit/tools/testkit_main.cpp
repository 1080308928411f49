// testkit-server: the control-server stand-in for running an agent by hand,
// optionally with the data-server stand-in beside it.
//
//   testkit-server [--listen ADDR] [--port N] [--key-file PATH] [--orders DIR]
//                  [--refuse CODE | --ignore-handshake]
//                  [--data-port N [--images DIR] [--stored DIR]]
//
// The port defaults to 9001; 0 takes a free port, which the first line names.
// Without --key-file the link runs without encryption. After the agent's
// first handshake, every file of DIR (in name order) is sent as one control
// order, with packet sequence numbers 1, 2, ... one second apart. Every
// message of the agent is printed. SIGINT or SIGTERM ends it.
//
// With --data-port the data server listens on that port too (same address
// and key): it writes each backed-up volume to DIR/<volume> (--images, default
// the current directory) and serves DIR/<volume path> (--stored) back for a
// recovery.
#include <dirent.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/control_server.h"
#include "testkit/data_server.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

void Usage(const char* name) {
  std::fprintf(stderr,
               "usage: %s [--listen ADDR] [--port N] [--key-file PATH] [--orders DIR]\n"
               "          [--refuse CODE | --ignore-handshake]\n"
               "          [--data-port N [--images DIR] [--stored DIR]]\n",
               name);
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
    if (name == "." || name == "..") continue;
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
  int data_port = 0;
  std::string images_dir = ".";
  std::string stored_dir;
  static const option kLong[] = {
      {"listen", required_argument, nullptr, 'l'}, {"port", required_argument, nullptr, 'p'},
      {"key-file", required_argument, nullptr, 'k'}, {"orders", required_argument, nullptr, 'o'},
      {"refuse", required_argument, nullptr, 'r'}, {"ignore-handshake", no_argument, nullptr, 'i'},
      {"help", no_argument, nullptr, 'h'}, {"data-port", required_argument, nullptr, 'D'},
      {"images", required_argument, nullptr, 'I'}, {"stored", required_argument, nullptr, 'S'},
      {nullptr, 0, nullptr, 0},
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
        if (data_port < 1 || data_port > 65535) {
          std::fprintf(stderr, "--data-port takes a port from 1 to 65535\n");
          return 2;
        }
        break;
      case 'I':
        images_dir = optarg;
        break;
      case 'S':
        stored_dir = optarg;
        break;
      case 'h':
        Usage(argv[0]);
        return 0;
      default:
        Usage(argv[0]);
        return 2;
    }
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);

  testkit::ControlServer server;
  if (!server.Start(options)) return 1;
  std::printf("[control] listening on %s:%u, encryption %s\n", options.link.bind_ip.c_str(), server.Port(),
              options.link.encrypt ? "on" : "off");
  std::fflush(stdout);

  testkit::DataServer data;
  if (data_port != 0) {
    testkit::DataServer::Options d;
    d.bind_ip = options.link.bind_ip;
    d.port = static_cast<uint16_t>(data_port);
    d.encrypt = options.link.encrypt;
    d.key_text = options.link.key_text;
    d.image_dir = images_dir;
    d.recovery_dir = stored_dir;
    if (!data.Start(d)) {
      server.Stop();
      return 1;
    }
    std::printf("[data] listening on %s:%u, images in %s\n", d.bind_ip.c_str(), data.Port(), images_dir.c_str());
    std::fflush(stdout);
  }

  std::vector<std::string> orders = orders_dir.empty() ? std::vector<std::string>() : ListOrders(orders_dir);
  size_t sent = 0;
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (sent >= orders.size() || server.Handshakes() == 0) continue;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::ifstream in(orders[sent]);
    std::stringstream text;
    text << in.rdbuf();
    const uint64_t seq = sent + 1;
    const bool ok = server.SendOrder(seq, text.str());
    std::printf("[control] order %s sent with packet seq %llu: %s\n", orders[sent].c_str(),
                static_cast<unsigned long long>(seq), ok ? "ok" : "failed");
    std::fflush(stdout);
    ++sent;
  }
  if (data_port != 0) {
    data.Stop();
    std::printf("[data] %d records, %d separators, %d served, %d protocol errors\n", data.Records(),
                data.Separators(), data.Served(), data.ProtocolErrors());
  }
  server.Stop();
  return 0;
}
