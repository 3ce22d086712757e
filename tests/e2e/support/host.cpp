/*
 * Starts the Python host simulator as a child process in a temporary directory, passing it an
 * initiator name file and the appliances, then waits for its ready file. The simulator keeps a
 * sysfs tree under host/sys and a status file, host/host.json. Disks() and Scans() read that
 * status, and Rescan() triggers a scan by writing into the tree. Export() and Environment() hand
 * the same paths to the programs under test. Pause() and Resume() stop and continue the child with
 * signals; the destructor resumes the child before ending it, then removes the directory.
 */
#include "host.h"

#include "appliance.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

nlohmann::json Status(const std::string& directory) {
    std::ifstream in(fs::path(directory) / "host.json");
    // Parses without exceptions: a missing or half-written host.json gives a discarded value,
    // which the callers' is_object() checks turn into no disks or -1.
    return nlohmann::json::parse(in, nullptr, false);
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

SimulatedHost::SimulatedHost(const std::vector<std::string>& appliances, const std::string& iscsiInitiatorName)
    : SimulatedHost(appliances, iscsiInitiatorName, HOST_SIM_HBA_FIXTURE) {}

SimulatedHost::SimulatedHost(const std::vector<std::string>& appliances, const std::string& iscsiInitiatorName,
                             const std::string& hbaFixture)
    : hbaFixture_(hbaFixture) {
    char pattern[] = "/tmp/sanprov-host-XXXXXX";
    // When mkdtemp fails the directory stays empty, which the destructor takes as nothing to
    // remove.
    directory_ = ::mkdtemp(pattern) ? pattern : "";
    if (directory_.empty()) {
        ADD_FAILURE() << "no directory for the simulated host";
        return;
    }
    const fs::path dir(directory_);
    initiatorNameFile_ = (dir / "initiatorname.iscsi").string();
    // The file is written before the start because the simulator is given this file to read.
    std::ofstream(initiatorNameFile_) << "InitiatorName=" << iscsiInitiatorName << "\n";
    const fs::path ready = dir / "ready", output = dir / "host.out";
    std::vector<std::string> args = {HOST_SIM_PYTHON, HOST_SIM_SCRIPT, "--root", (dir / "host").string(),
                                     "--hba-fixture", hbaFixture_, "--initiator-name-file",
                                     initiatorNameFile_, "--ready-file", ready.string()};
    for (const std::string& appliance : appliances) args.insert(args.end(), {"--appliance", appliance});
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay alive until posix_spawn returns.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const auto until = std::chrono::steady_clock::now() + kStartBound;
    while (pid_ > 0 && !fs::exists(ready) && std::chrono::steady_clock::now() < until) {
        // A child that ended is reaped here and pid_ becomes -1, which ends the wait and keeps the
        // destructor from signalling it.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;  // it ended: it will never be ready
        std::this_thread::sleep_for(20ms);
    }
    if (!fs::exists(ready)) {
        ADD_FAILURE() << "the simulated host did not start:\n" << ReadAll(output);
        return;
    }
    // sysfs_ is set only once the host is ready; after a failed start it stays empty.
    sysfs_ = (dir / "host" / "sys").string();
}

SimulatedHost::~SimulatedHost() {
    if (pid_ > 0) {
        // A stopped child would leave SIGTERM pending and the waitpid below blocked forever, so
        // the child is continued first.
        Resume();
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!directory_.empty()) fs::remove_all(directory_, ignored);
}

void SimulatedHost::Export() const {
    ::setenv("SANPROV_SYSFS_ROOT", sysfs_.c_str(), 1);
    ::setenv("SANPROV_FORBID_REAL_SYSFS", "1", 1);
    ::setenv("SANPROV_LIB_HBAAPI", FAKE_HBAAPI_LIBRARY, 1);
    ::setenv("SANPROV_HBA_FIXTURE", hbaFixture_.c_str(), 1);
    ::setenv("SANPROV_ISCSI_INITIATOR_NAME_FILE", initiatorNameFile_.c_str(), 1);
}

std::string SimulatedHost::Environment() const {
    // FAKE_HBAAPI_LIBRARY is joined to the neighbouring literals at compile time, so it must be a
    // string literal.
    return "SANPROV_SYSFS_ROOT=" + sysfs_ + " SANPROV_FORBID_REAL_SYSFS=1 SANPROV_LIB_HBAAPI=" FAKE_HBAAPI_LIBRARY
           " SANPROV_HBA_FIXTURE=" + hbaFixture_ + " SANPROV_ISCSI_INITIATOR_NAME_FILE=" + initiatorNameFile_;
}

void SimulatedHost::Unexport() {
    // SANPROV_FORBID_REAL_SYSFS is not among these names, so it stays set after this call.
    for (const char* name : {"SANPROV_SYSFS_ROOT", "SANPROV_LIB_HBAAPI", "SANPROV_HBA_FIXTURE",
                             "SANPROV_ISCSI_INITIATOR_NAME_FILE"})
        ::unsetenv(name);
}

std::vector<SimulatedHost::Disk> SimulatedHost::Disks() const {
    std::vector<Disk> disks;
    const auto status = Status(directory_ + "/host");
    if (!status.is_object()) return disks;
    for (const auto& d : status["disks"])
        disks.push_back({d["name"], d["address"], d["serial"], d["path"], d["size"].get<uint64_t>(), d["host"]});
    return disks;
}

uint64_t SimulatedHost::SysfsSize(const std::string& name) const {
    std::ifstream in(fs::path(sysfs_) / "block" / name / "size");
    uint64_t sectors = 0;
    // The file counts 512-byte sectors, so 16384 gives 8388608 bytes, 8 MiB; a missing or
    // unreadable file gives 0.
    return in >> sectors ? sectors * 512 : 0;
}

SimulatedHost::Disk SimulatedHost::DiskWithSerial(const std::string& serial) const {
    for (const Disk& disk : Disks())
        if (disk.serial == serial) return disk;
    return {};
}

int SimulatedHost::Scans(int host) const {
    const auto status = Status(directory_ + "/host");
    const std::string key = "host" + std::to_string(host);
    // Returns -1 when the status cannot be read or has no entry for that adapter yet, such as
    // "host2" before its first scan.
    return status.is_object() && status["scans"].contains(key) ? status["scans"][key].get<int>() : -1;
}

bool SimulatedHost::Rescan(int host, std::chrono::milliseconds patience) const {
    const int before = Scans(host);
    // "- - -" is the sysfs scan request for every channel, target and LUN of the adapter.
    std::ofstream(fs::path(sysfs_) / "class/scsi_host" / ("host" + std::to_string(host)) / "scan") << "- - -";
    const auto until = std::chrono::steady_clock::now() + patience;
    // A scan counts as served once the count rises above the one read before; starting from -1,
    // any first entry counts.
    while (Scans(host) <= before) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void SimulatedHost::Pause() const {
    // SIGSTOP cannot be caught, so the simulator serves nothing until SIGCONT arrives.
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void SimulatedHost::Resume() const {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

}  // namespace e2e
