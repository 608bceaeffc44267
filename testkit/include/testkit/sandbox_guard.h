// Refuses to run a test outside the sandbox (private network, /tmp and home,
// umockdev for serial tests): outside it a search would broadcast on the real
// network or open the machine's real serial ports.
#pragma once

namespace vyn::test {

// Network and home checks; exits with code 2 and a message when they fail.
void requireSandbox();
// Serial checks, before any port is opened: the umockdev preload is in force
// and a testbed exists (UMOCKDEV_DIR). Exits with code 2 otherwise.
void requireUmockdevPreload();
void requireTestbed();
// Lock-folder checks, before a test writes a lock file: /run/lock and
// /var/lock (where they exist) are the private tmpfs sandbox.sh mounted.
// Exits with code 2 otherwise.
void requireLockSandbox();

// path lies in the sandbox's own /etc: an overlay mounted on /etc itself
// (where a test may write rule files).
bool inPrivateEtc(const char *path);

}  // namespace vyn::test
