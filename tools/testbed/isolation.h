// vyn-testbed's side of the sandbox: the namespaces, the seal over the rest
// of the machine, the shared sandbox script (sandbox.sh, the tests' sandbox
// too) and the testbed's own device nodes in the private /dev.
#pragma once

#include <sys/types.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vyn::testbed {

struct SetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string errnoText(const std::string &what);

// User, mount, network, PID and IPC namespaces of our own, the caller mapped
// to root; a refusal is explained (chroot, sysctl, seccomp, AppArmor).
void enterNamespaces();

// Runs body as the first process of the new PID namespace and exits with its
// exit status. Every process started inside ends with it; SIGTERM and
// SIGHUP sent to vyn-testbed reach the body's process, which passes them on.
[[noreturn]] void runAsNamespaceInit(const std::function<int()> &body);
// In the body: the command's process, to which those signals now go.
void commandStarted(pid_t pid);

// Inside: every mount of the machine read-only (the sandbox then mounts its
// private, writable folders on top) and a /proc of the PID namespace.
void sealMachine(bool quiet);

struct SandboxRequest {
    std::string script;      // sandbox.sh
    std::string callerHome;  // the caller's home, overlaid (or replaced by a tmpfs)
    std::string workdir;     // the folder the command starts in, overlaid
    bool cleanHome = false;
    std::size_t loAddresses = 1;  // reply sources 198.51.100.10.. on lo
};
// Runs sandbox.sh without a command: it returns once the sandbox stands.
void buildSandbox(const SandboxRequest &request);

// Links /dev/NODE to the PTY umockdev made for each node of its testbed
// (UMOCKDEV_DIR/dev/NODE), so that a program without the preload, a static
// one or a raw system call, finds the simulated ports at their names too.
void linkTestbedNodes(const std::string &umockdevDir);

// The shared sandbox script, next to vyn-testbed as installed or in the
// source tree of a build.
std::string findSandboxScript(const std::string &selfDir);

}  // namespace vyn::testbed
