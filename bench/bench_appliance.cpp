/*
 * Builds the simulated appliance's state, runs the simulator process that serves it, and gives the
 * benchmarks its address, logon record and the process's CPU and memory figures.
 * appliance_with_luns yields the JSON that a Simulator writes into a temporary directory and hands
 * to the spawned Python script. The constructor returns once the script creates its ready file,
 * exits, or three minutes pass, and running() tells which. control then speaks plain HTTP to that
 * same address, and start_subsystem logs a ZarvoSan on through appliance_record. StateRoot points
 * SANPROV_ROOT at a temporary directory of its own for its lifetime.
 */
#include "bench_appliance.h"

#include <model/zarvo_san.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Each LUN is 100 MiB (100 << 20 = 104,857,600 bytes), and its volume is sized at twice that.
constexpr uint64_t kLunSize = 100ull << 20;
// LUN numbers below this get the provider's own path pattern; from 1024 on they are placed as an
// administrator's LUNs.
constexpr int kOwnLunNumbers = 1024;

// For n = 3 this gives "/vol/ZarvoVolume3/ZarvoQtree3/ZarvoLun3".
std::string own_path(int n) {
    return "/vol/ZarvoVolume" + std::to_string(n) + "/ZarvoQtree" + std::to_string(n) + "/ZarvoLun" +
           std::to_string(n);
}

}  // namespace

const std::string& appliance_address() {
    static const std::string address = [] {
        const auto pid = static_cast<unsigned>(::getpid());
        return "127.59." + std::to_string(pid / 250 % 250) + "." + std::to_string(pid % 250 + 2);
    }();
    return address;
}

json appliance_with_luns(int count) {
    std::ifstream in(DEFAULT_FIXTURE);
    json d = json::parse(in);
    d["cluster"]["enabled"] = false;
    d.erase("tandril");
    json volumes = json::array();
    // Of the fixture's volumes only vol0 is kept; every other volume comes from the loop below.
    for (const auto& v : d["volumes"])
        if (v["name"] == "vol0") volumes.push_back(v);
    json luns = json::array();
    // LUN n gets a volume of its own with one qtree, and is mapped to ig_host1_fc with LUN id n.
    for (int n = 0; n < count; ++n) {
        const bool own = n < kOwnLunNumbers;
        const std::string volume = own ? "ZarvoVolume" + std::to_string(n) : "admvol" + std::to_string(n);
        const std::string qtree = own ? "ZarvoQtree" + std::to_string(n) : "q";
        volumes.push_back({{"name", volume}, {"aggregate", "aggr1"}, {"size", 2 * kLunSize},
                           {"space-reserve", "none"}, {"snapshot-reserve-percent", 0},
                           {"qtrees", json::array({{{"name", qtree}, {"id", 1}, {"security-style", "ntfs"},
                                                    {"oplocks", "enabled"}}})}});
        char serial[16];
        // For n = 42 this gives "Bench0000042"; even the largest int fits the 16 bytes.
        std::snprintf(serial, sizeof serial, "Bench%07d", n);
        luns.push_back({{"path", own ? own_path(n) : "/vol/" + volume + "/q/lun" + std::to_string(n)},
                        {"size", kLunSize},
                        {"type", "windows"},
                        {"serial-number", serial},
                        {"maps", {{"ig_host1_fc", n}}}});
    }
    d["volumes"] = volumes;
    d["luns"] = luns;
    return d;
}

Simulator::Simulator(const json& state, bool logRequests) {
    char pattern[] = "/tmp/sanprov-bench-XXXXXX";
    directory_ = ::mkdtemp(pattern);
    std::ofstream(directory_ / "fixture.json") << state.dump();
    const std::string ready = (directory_ / "ready").string();
    const std::string fixturePath = (directory_ / "fixture.json").string();
    std::vector<std::string> args = {SIM_PYTHON, SIM_SCRIPT, "--address", appliance_address(), "--port", "80",
                                     "--fixture", fixturePath, "--ready-file", ready};
    if (logRequests) {
        args.push_back("--log");
        args.push_back(log_file().string());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failed spawn leaves pid_ at -1, so the wait loop is skipped and running() reports false.
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // A loaded machine starts Python slowly: the bound is the e2e tests' own.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    // Polls every 20 ms; on timeout pid_ stays positive, so running() is true even without the
    // ready file.
    while (pid_ > 0 && !fs::exists(ready) && std::chrono::steady_clock::now() < until) {
        // A simulator that could not bind its address has ended: another process holds it.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The child is reaped before its directory goes, so the fixture and log outlive the script.
Simulator::~Simulator() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

// Each call opens a new connection and sends Connection: close, so reading until recv returns 0
// gets the whole reply; the body is whatever follows the first blank line, with no chunked
// decoding.
std::string Simulator::control(const std::string& method, const std::string& path, const std::string& body) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    ::inet_pton(AF_INET, appliance_address().c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return {};
    }
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + appliance_address() +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    const size_t head = raw.find("\r\n\r\n");
    return head == std::string::npos ? std::string() : raw.substr(head + 4);
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // CPU_USER or CPU_SYS in the environment narrows the figure to user or system time alone.
    if (getenv("CPU_USER")) return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
    if (getenv("CPU_SYS")) return usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is already in KiB.
    return usage.ru_maxrss;
}

CFilerRecord appliance_record() {
    CFilerRecord record;
    record.m_strDnsName = std::u16string(appliance_address().begin(), appliance_address().end());
    record.m_strUserName = u"root";
    record.m_strPassword = u"zarvo123";
    record.m_iType = FILER_TYPE_FCP;
    return record;
}

bool start_subsystem(const Simulator& sim, ZarvoSan& san) {
    if (!sim.running()) {
        std::fprintf(stderr, "the simulated appliance did not start\n");
        return false;
    }
    if (FAILED(san.Initialize(appliance_record(), FILER_TYPE_FCP, false))) {
        std::fprintf(stderr, "the subsystem did not start\n");
        return false;
    }
    return true;
}

StateRoot::StateRoot() {
    char pattern[] = "/tmp/sanprov-bench-root-XXXXXX";
    // On failure path_ stays empty: valid() is false, SANPROV_ROOT is untouched and the destructor
    // removes nothing.
    if (!::mkdtemp(pattern)) {
        std::perror("the benchmark's state root");
        return;
    }
    // mkdtemp wrote the created name into pattern in place.
    path_ = pattern;
    ::setenv("SANPROV_ROOT", pattern, 1);
}

StateRoot::~StateRoot() {
    if (!valid()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace bench
