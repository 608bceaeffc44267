// The fixture of vyn-discover's end-to-end tests: the real binary against
// simulated terminals on the sandbox's network and on umockdev PTYs. The
// child inherits the testbed (UMOCKDEV_DIR, the preload) and the private
// network of this process.
#pragma once

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/child_process.h"
#include "testkit/files.h"
#include "testkit/ip_terminal.h"
#include "testkit/sandbox_guard.h"
#include "testkit/serial_terminal.h"
#include "testkit/testbed.h"

namespace vyn::test::discover {

inline const std::string kDiscover = VYN_DISCOVER_PATH;
inline const std::string kSchema = VYN_SCHEMA_PATH;
inline const std::string kValidator = VYN_VALIDATOR_PATH;

// The library's directory in the home of the user database (the sandbox's
// private one), never $HOME, which may still name the real home.
inline std::string storeDir() {
    const passwd *pw = getpwuid(getuid());
    if (!pw || !pw->pw_dir) throw std::runtime_error("no home directory");
    return std::string(pw->pw_dir) + "/.QuenduroMarquetile";
}

// IP terminals answering from addresses of their own on lo.
struct IpSiteTerminal {
    std::string source;
    std::string name;
    std::vector<unsigned char> mac;
};
inline std::unique_ptr<vyn::test::IpSimulator> ipTerminals(
    const std::vector<IpSiteTerminal> &site) {
    vyn::test::IpSimOptions o;
    for (const auto &s : site) {
        vyn::test::IpTerminal t;
        t.source = s.source;
        t.name = s.name;
        t.mac = s.mac;
        o.terminals.push_back(t);
    }
    auto sim = std::make_unique<vyn::test::IpSimulator>(o);
    std::string error;
    if (!sim->start(&error)) throw std::runtime_error("IP terminals: " + error);
    return sim;
}

class DiscoverE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        tb_.addRs232Ports();
        char t[] = "/tmp/vyn-tools.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        work_ = t;
        // a fresh activated-terminal file for every test
        (void)!system(("rm -rf '" + storeDir() + "'").c_str());
    }

    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), kDiscover);
        return runCapture(args, std::chrono::seconds(30), work_);
    }

    // Standard output checked against the shipped schema (one envelope, or
    // with lines one per line), as a program reading it would rely on.
    void expectValid(const std::string &out, bool lines = false) {
        const std::string file = work_ + "/out-" + std::to_string(++outputs_) + ".json";
        std::ofstream(file) << out;
        std::vector<std::string> args{"/usr/bin/python3", kValidator, kSchema, file};
        if (lines) args.push_back("--lines");
        RunResult v = runCapture(args, std::chrono::seconds(60));
        EXPECT_EQ(v.exitCode, 0) << v.err << "in:\n" << out;
    }

    nlohmann::json json(const RunResult &r) {
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out;
        expectValid(r.out);
        return j;
    }

    // A terminal on ttySn that answers with name.
    void rs232(int n, const std::string &name) {
        setups_.push_back({tb_.masterFd("ttyS" + std::to_string(n)), {.name = name}});
    }
    void startSerial() { serial_ = std::make_unique<vyn::test::SerialTerminals>(setups_); }

    Testbed tb_;
    std::string work_;
    std::vector<vyn::test::SerialPort> setups_;
    std::unique_ptr<vyn::test::SerialTerminals> serial_;
    int outputs_ = 0;
};

// Holds UDP 65003 as another program would.
struct PortHolder {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    PortHolder() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(65003);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    ~PortHolder() { close(fd); }
};

}  // namespace vyn::test::discover
