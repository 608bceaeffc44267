// A simulated serial terminal: a thread plays a script of steps on the master
// side of a PTY while the code under test talks to the slave side. The PTY
// handling and the stamped writes are the simulators' own (tools/terminal-sim,
// pty.h); this is the script player on top of them.
//
//   PtyTerminal t(masterFd, {TerminalStep::answer("ATI\r", "\r\nT1\r\nOK\r\n")});
//   ... code under test opens the slave ...
//   t.stop();                       // or let the destructor do it
//   EXPECT_EQ(t.received(), "ATI\r");
//
// Shapes a test can play with the steps:
//   - answer:   {expect "ATI\r", reply "...", delay}
//   - silence:  no steps at all (everything received is still recorded)
//   - pieces:   answer("ATI\r", "\r\nT1"), send("\r\nOK\r\n", 40ms)
//   - slow:     a step with byteGap > 0 writes its reply one byte at a time
//   - noise:    send("garbage") before the answer, or a reply with extra bytes
//   - hang-up:  a step with hangUp = true closes the master (owned PTYs only);
//               the slave then reads end of file (0) and writes fail with EIO
//
// Every write to the code under test is stamped by the terminal as it is made
// (writes()), so a test can check the pacing of a reply on the side that
// produces it: when the reader gets the bytes depends on how busy the machine
// is, when they were sent does not.
//
// The master descriptor is borrowed unless the terminal is built from an
// OwnedPty (umockdev's masters must never be closed by the test). While it
// runs, the terminal keeps the slave side open through TIOCGPTPEER, so the
// master never sees the "no slave open" hang-up between two opens by the code
// under test, and no descriptor is opened by path (umockdev's preload tracks
// only a small number of those).
#pragma once

#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vyn::test {

struct TerminalStep {
    // Wait until these bytes have arrived (searched in what came after the
    // previous step's match); empty: do not wait.
    std::string expect;
    // Then wait this long (input is still recorded meanwhile).
    std::chrono::milliseconds delay{0};
    // Then write these bytes to the code under test.
    std::string reply;
    // > 0: write the reply one byte at a time, this far apart (a slow line).
    std::chrono::milliseconds byteGap{0};
    // After the reply: close the master, so the slave side sees a hang-up.
    // Only allowed on a terminal that owns its master (OwnedPty).
    bool hangUp = false;

    static TerminalStep answer(std::string expect, std::string reply,
                               std::chrono::milliseconds delay = std::chrono::milliseconds{0});
    static TerminalStep send(std::string reply,
                             std::chrono::milliseconds delay = std::chrono::milliseconds{0});
    static TerminalStep closeAfter(std::string expect,
                                   std::chrono::milliseconds delay = std::chrono::milliseconds{0});
};

struct TerminalOptions {
    // How long one step waits for its expected bytes before the script is
    // abandoned (failedStep() then names it).
    std::chrono::milliseconds expectTimeout{5000};
    // Keep a slave descriptor open (see above). Turn off only to study how the
    // code under test behaves when it is the only one holding the slave.
    bool holdPeer = true;
    // Answer each step inside the write() of the code under test that carries
    // its expected bytes, before that write() returns, instead of from the
    // terminal's thread: the reply is then on its way before the code under
    // test starts waiting for it, however long a busy machine keeps the
    // terminal's thread from running. Needs a test binary linked with
    // -Wl,--wrap=write and support/wrap/answer_in_write.cpp, the held peer,
    // and a script of answer steps without delay, byte gap or hang-up. The
    // thread still records everything received and matches the steps.
    bool answerInWrite = false;
};

// Called by the write() wrapper of support/wrap/answer_in_write.cpp after
// every successful write: when fd is the slave side of a terminal answering
// in writes, and bytes hold its next step's expected bytes, the reply is
// written to the master now.
void answerInsideWrite(int fd, const void *bytes, std::size_t n);

// A PTY pair created by the test itself (not by umockdev): the master is owned,
// the slave is reachable by path.
class OwnedPty {
  public:
    OwnedPty();  // throws std::runtime_error
    ~OwnedPty();
    OwnedPty(OwnedPty &&other) noexcept;
    OwnedPty &operator=(OwnedPty &&) = delete;
    OwnedPty(const OwnedPty &) = delete;
    OwnedPty &operator=(const OwnedPty &) = delete;

    int master() const { return master_; }
    const std::string &slavePath() const { return slavePath_; }
    int release();  // hands the master over; this object then owns nothing

  private:
    int master_ = -1;
    std::string slavePath_;
};

// One write() to the code under test, stamped when it returned.
struct TerminalWrite {
    std::chrono::steady_clock::time_point at;
    std::string bytes;
};

class PtyTerminal {
  public:
    // Borrows masterFd: it is never closed, and hangUp steps are refused.
    PtyTerminal(int masterFd, std::vector<TerminalStep> script, TerminalOptions options = {});
    // Takes the master of pty: hangUp steps may close it.
    PtyTerminal(OwnedPty &&pty, std::vector<TerminalStep> script, TerminalOptions options = {});
    ~PtyTerminal();  // stop()
    PtyTerminal(const PtyTerminal &) = delete;
    PtyTerminal &operator=(const PtyTerminal &) = delete;

    // Path of the slave side (empty for a borrowed master: use the node name).
    const std::string &slavePath() const { return slavePath_; }

    // Waits until every step has been played (or abandoned). False on time-out.
    bool waitDone(std::chrono::milliseconds timeout);
    // Ends the thread and joins it; idempotent. Input that arrived until then
    // is recorded.
    void stop();

    // Everything the code under test wrote so far.
    std::string received() const;
    // Every write the terminal made so far, in order.
    std::vector<TerminalWrite> writes() const;
    // Waits until at least n bytes have been received. False on time-out.
    bool waitReceived(std::size_t n, std::chrono::milliseconds timeout) const;
    // Index of the step whose expected bytes never came, when one did not.
    std::optional<std::size_t> failedStep() const;
    bool hungUp() const { return hungUp_.load(); }

    // Line settings of the PTY as they are now (read from the master, or the
    // held peer). nullopt when they cannot be read (e.g. after a hang-up).
    std::optional<termios> lineSettings() const;

  private:
    void start();
    void run();
    bool pump(std::chrono::steady_clock::time_point until, bool returnOnInput = false);
    bool writeAll(const std::string &bytes, std::chrono::milliseconds byteGap);
    void markDone();
    friend void answerInsideWrite(int fd, const void *bytes, std::size_t n);
    void answerFromWrite(const std::string &written);

    int master_ = -1;
    bool ownsMaster_ = false;
    int peer_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::string slavePath_;
    std::vector<TerminalStep> script_;
    TerminalOptions options_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string received_;
    std::vector<TerminalWrite> writes_;
    std::size_t cursor_ = 0;  // start of the part not yet matched by a step
    bool done_ = false;
    std::optional<std::size_t> failedStep_;
    std::atomic<bool> hungUp_{false};
    unsigned long long peerDevice_ = 0;  // the slave's device number, for answerInWrite
    std::size_t nextInWrite_ = 0;        // the next step answered inside a write
    std::string writtenInWrite_;         // what the writes carried since its last match
    std::thread thread_;
};

}  // namespace vyn::test
