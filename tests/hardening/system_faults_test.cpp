// Failures of the system around the library: sockets that cannot be created or
// bound, files that do not open, memory that runs out in the middle of an IP
// search or an activation. Each gives its documented result (8 where the
// contract has no code of its own), closes every descriptor it opened and
// frees what it allocated. Runs in the sandbox network (v0 198.51.100.1/24).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "VynUtilities.h"
#include "fault.h"
#include "frame/log.h"
#include "hardening_support.h"
#include "testkit/ip_terminal.h"

namespace {

using vyn::test::activatedFile;
using vyn::test::Armed;
using vyn::test::Call;
using vyn::test::logText;
using vyn::test::openDescriptors;

constexpr long kEnough = 100000;

IPDevice_t ipRecord(const char *name) {
    IPDevice_t d{};
    std::strcpy(d.AddrIP, "198.51.100.10");
    std::strcpy(d.AddrMAC, "00:11:22:33:44:55");
    std::strcpy(d.Name, name);
    d.UseSsl = 1;
    return d;
}

TEST(SocketFailure, EitherSocketOrTheBindGives7AndLeavesNoDescriptor) {
    struct Case {
        Call call;
        long n;
        const char *line;
    } cases[] = {
        {Call::Socket, 0, "Could not create socket : 24"},    // request socket (EMFILE)
        {Call::Socket, 1, "Could not create socket : 24"},    // reply socket
        {Call::Bind, 0, "Bind failed with error code : 98"},  // EADDRINUSE
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const int fds = openDescriptors();
        IPDevice_t devices[4];
        std::memset(devices, 0x5a, sizeof devices);
        unsigned size = sizeof devices;
        int count = -7;
        int result;
        {
            Armed fail(c.call, c.n);
            result = getIPDevices(devices, &size, &count);
            EXPECT_TRUE(vyn::test::fired(c.call));
        }
        EXPECT_EQ(result, VYN_ERR_SOCKET);
        EXPECT_EQ(size, sizeof devices);
        EXPECT_EQ(count, -7);
        EXPECT_EQ(static_cast<unsigned char>(devices[0].Name[0]), 0x5a);
        EXPECT_EQ(openDescriptors(), fds);
        EXPECT_NE(logText().find(c.line), std::string::npos);
    }
}

TEST(MemoryFailure, IpSearchGives8AtEveryAllocationAndLeavesNothing) {
    const int fds = openDescriptors();
    bool completed = false;
    long k = 0;
    for (; k < kEnough && !completed; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " failed");
        IPDevice_t devices[2];
        std::memset(devices, 0x5a, sizeof devices);
        unsigned size = sizeof devices;
        int count = -7;
        int result;
        {
            Armed fail(Call::New, k);
            result = getIPDevices(devices, &size, &count);
            completed = !vyn::test::fired(Call::New);
        }
        if (completed) {
            EXPECT_EQ(result, VYN_OK);
            EXPECT_EQ(count, 0);
        } else {
            ASSERT_EQ(result, VYN_ERR_RESOURCES);
            EXPECT_EQ(size, sizeof devices);
            EXPECT_EQ(count, -7);
            EXPECT_EQ(static_cast<unsigned char>(devices[0].Name[0]), 0x5a);
        }
        EXPECT_EQ(openDescriptors(), fds);
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(k, 1) << "the search allocated nothing: the fault never reached it";
}

// C allocations (the request datagram, the TLV trees of the request and of
// each reply) refused in turn, with one terminal answering: a request that
// cannot be built is not sent, a reply that cannot be read is dropped, and
// only the real terminal is ever reported.
TEST(MemoryFailure, IpSearchDropsWhatItCannotBuildOrRead) {
    vyn::test::IpSimOptions options;
    vyn::test::IpTerminal t;
    t.name = "T10";
    t.source = "198.51.100.10";
    options.terminals.push_back(t);
    vyn::test::IpSimulator sim(options);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    const int fds = openDescriptors();
    const std::size_t blocks = vyn::test::liveBlocks();
    bool completed = false;
    long k = 0;
    for (; k < kEnough && !completed; ++k) {
        SCOPED_TRACE("C allocation " + std::to_string(k) + " failed");
        IPDevice_t devices[2];
        unsigned size = sizeof devices;
        int count = -7;
        int result;
        {
            Armed fail(Call::Malloc, k);
            result = getIPDevices(devices, &size, &count);
            completed = !vyn::test::fired(Call::Malloc);
        }
        ASSERT_EQ(result, VYN_OK);
        ASSERT_LE(count, 1);
        if (count == 1) {
            EXPECT_STREQ(devices[0].Name, "T10");
            EXPECT_STREQ(devices[0].AddrIP, "198.51.100.10");
        }
        if (completed) {
            EXPECT_EQ(count, 1);
        }
        EXPECT_EQ(openDescriptors(), fds);
        EXPECT_EQ(vyn::test::liveBlocks(), blocks);
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(k, 3) << "the search made too few C allocations: the fault never reached the reply";
}

TEST(MemoryFailure, ActivationAndReaderGive8AtEveryAllocation) {
    const IPDevice_t first = ipRecord("T1");
    ASSERT_EQ(activateIPDevice(&first), VYN_OK);
    const std::string stored = activatedFile();
    const int fds = openDescriptors();

    const IPDevice_t second = ipRecord("T2");
    bool completed = false;
    for (long k = 0; k < kEnough && !completed; ++k) {
        SCOPED_TRACE("activateIPDevice, allocation " + std::to_string(k) + " failed");
        int result;
        {
            Armed fail(Call::New, k);
            result = activateIPDevice(&second);
            completed = !vyn::test::fired(Call::New);
        }
        EXPECT_EQ(result, completed ? VYN_OK : VYN_ERR_RESOURCES);
        EXPECT_EQ(openDescriptors(), fds);
        if (!completed) {
            // The file is only opened (and truncated) once everything is ready.
            const std::string now = activatedFile();
            EXPECT_TRUE(now == stored) << now;
        }
    }
    EXPECT_TRUE(completed);

    completed = false;
    for (long k = 0; k < kEnough && !completed; ++k) {
        SCOPED_TRACE("getActivatedDevice, allocation " + std::to_string(k) + " failed");
        char name[248] = "untouched";
        int type = -7;
        int result;
        {
            Armed fail(Call::New, k);
            result = getActivatedDevice(name, sizeof name, &type);
            completed = !vyn::test::fired(Call::New);
        }
        if (completed) {
            EXPECT_EQ(result, VYN_OK);
            EXPECT_STREQ(name, "T2");
            EXPECT_EQ(type, VYN_TYPE_IP);
        } else {
            EXPECT_EQ(result, VYN_ERR_RESOURCES);
            EXPECT_STREQ(name, "untouched");
            EXPECT_EQ(type, -7);
        }
        EXPECT_EQ(openDescriptors(), fds);
    }
    EXPECT_TRUE(completed);
}

TEST(FileOpenFailure, ActivatedFileGives5Or6WithItsLogLine) {
    const IPDevice_t device = ipRecord("T3");
    ASSERT_EQ(activateIPDevice(&device), VYN_OK);
    const int fds = openDescriptors();
    {
        Armed fail(Call::Open, 0);
        const IPDevice_t other = ipRecord("T4");
        EXPECT_EQ(activateIPDevice(&other), VYN_ERR_WRITE_FILE);
        EXPECT_TRUE(vyn::test::fired(Call::Open));
    }
    EXPECT_NE(logText().find("Error to write in file MarquetileLinux"), std::string::npos);
    {
        vyn::test::failAll(Call::Fopen);
        vyn::test::failAll(Call::Open);
        char name[248] = "untouched";
        int type = -7;
        EXPECT_EQ(getActivatedDevice(name, sizeof name, &type), VYN_ERR_READ_FILE);
        EXPECT_STREQ(name, "untouched");
        EXPECT_EQ(type, -7);
        vyn::test::disarmAll();
    }
    EXPECT_NE(logText().find("Unable to read file MarquetileLinux, maybe file don't exists"),
              std::string::npos);
    // The IP search goes on unmarked when it cannot read the file.
    {
        vyn::test::failAll(Call::Fopen);
        IPDevice_t devices[1];
        unsigned size = sizeof devices;
        int count = -1;
        EXPECT_EQ(getIPDevices(devices, &size, &count), VYN_OK);
        EXPECT_EQ(count, 0);
        vyn::test::disarmAll();
    }
    EXPECT_EQ(openDescriptors(), fds);
    char name[248] = {};
    int type = -1;
    EXPECT_EQ(getActivatedDevice(name, sizeof name, &type), VYN_OK);
    EXPECT_STREQ(name, "T3");  // the failed activation left the file as it was
}

// The entries of a directory, "." and ".." and hidden ones left out.
std::vector<std::string> entriesOf(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Every step of replacing the activated-terminal file failing in turn: 6 with
// the log line, the previous file byte for byte, no temporary file left over,
// no descriptor left open.
TEST(FileWriteFailure, EachStepGives6AndKeepsThePreviousFile) {
    struct Step {
        const char *what;
        Call call;
    } steps[] = {
        {"creating the temporary file", Call::Open},
        {"taking the old mode", Call::Fchmod},
        {"writing", Call::Write},
        {"syncing", Call::Fsync},
        {"closing", Call::Close},
        {"renaming", Call::Rename},
    };
    const std::string dir = *vyn::store::realUserHome() + "/.QuenduroMarquetile";
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        const IPDevice_t previous = ipRecord("OLD");
        ASSERT_EQ(activateIPDevice(&previous), VYN_OK);
        const std::string stored = activatedFile();
        const std::size_t logSize = logText().size();
        const int fds = openDescriptors();
        const IPDevice_t next = ipRecord("NEW");
        {
            Armed fail(step.call, 0);
            EXPECT_EQ(activateIPDevice(&next), VYN_ERR_WRITE_FILE);
            EXPECT_TRUE(vyn::test::fired(step.call));
        }
        EXPECT_EQ(activatedFile(), stored);
        EXPECT_NE(logText().find("\tError to write in file MarquetileLinux\n", logSize),
                  std::string::npos);
        EXPECT_EQ(openDescriptors(), fds);
        EXPECT_EQ(entriesOf(dir), std::vector<std::string>{"MarquetileLinux.txt"});
    }
    const IPDevice_t last = ipRecord("LAST");
    EXPECT_EQ(activateIPDevice(&last), VYN_OK);
    EXPECT_NE(activatedFile().find("Name=LAST;"), std::string::npos);
}

// A process killed while it writes the new file (at each step up to giving
// it its name) leaves the previous file as it was and nothing else beside it:
// the file being written has no name until it is whole. (Only a kill in the
// moment between naming it and the rename still leaves it.)
TEST(FileWriteKilled, LeavesThePreviousFileAndNoTemporary) {
    const std::string dir = *vyn::store::realUserHome() + "/.QuenduroMarquetile";
    for (const Call step : {Call::Fchmod, Call::Write, Call::Fsync, Call::Link}) {
        SCOPED_TRACE(static_cast<int>(step));
        const IPDevice_t previous = ipRecord("OLD");
        ASSERT_EQ(activateIPDevice(&previous), VYN_OK);  // with a mode to keep: fchmod runs
        const std::string stored = activatedFile();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            vyn::test::killAt(step);
            const IPDevice_t next = ipRecord("NEW");
            activateIPDevice(&next);
            _exit(0);  // not reached
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_EQ(activatedFile(), stored);
        EXPECT_EQ(entriesOf(dir), std::vector<std::string>{"MarquetileLinux.txt"});
    }
}

// Without /proc to name the unnamed file through, the file is written under a
// temporary name of its own instead: stored all the same, nothing left over.
TEST(FileWriteFailure, NoWayToNameTheUnnamedFileFallsBackToANamedOne) {
    const std::string dir = *vyn::store::realUserHome() + "/.QuenduroMarquetile";
    const IPDevice_t next = ipRecord("NAMED");
    {
        Armed fail(Call::Link, 0);
        EXPECT_EQ(activateIPDevice(&next), VYN_OK);
        EXPECT_TRUE(vyn::test::fired(Call::Link));
    }
    EXPECT_NE(activatedFile().find("Name=NAMED;"), std::string::npos);
    EXPECT_EQ(entriesOf(dir), std::vector<std::string>{"MarquetileLinux.txt"});
}

// A line longer than the stack buffer needs the heap; without it the line is
// written in pieces under the same lock, whole all the same. Escaped outside
// text that needs the heap is cut at the object's own buffer instead.
TEST(LogMemoryFailure, LongLinesStayWholeAndEscapedTextIsCut) {
    const std::string longText(3000, 'x');
    const std::size_t before = logText().size();
    {
        Armed fail(Call::Malloc, 0);
        LogMessage("long line %s end", longText.c_str());
        EXPECT_TRUE(vyn::test::fired(Call::Malloc));
    }
    const std::string noisy(400, '\n');
    {
        Armed fail(Call::Malloc, 0);
        LogMessage("cut %s", vyn::frame::LogText(noisy).c_str());
        EXPECT_TRUE(vyn::test::fired(Call::Malloc));
    }
    const std::string added = logText().substr(before);
    EXPECT_NE(added.find("\tlong line " + longText + " end\n"), std::string::npos);
    std::string cut;
    while (cut.size() + 2 <= 255) cut += "\\n";
    EXPECT_NE(added.find("\tcut " + cut + "\n"), std::string::npos) << added;
}

// Without umockdev (whose preload keeps descriptors of its own for missing
// nodes): queries of a port that is not there, many times over.
TEST(FileOpenFailure, MissingPortLoopLeavesNoDescriptor) {
    const int fds = openDescriptors();
    const std::size_t blocks = vyn::test::liveBlocks();
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(activateUSBDevice("vyn-no-such-port"), VYN_ERR_OPEN_PORT);
        ASSERT_EQ(activateRS232Device("vyn-no-such-port"), VYN_ERR_OPEN_PORT);
    }
    EXPECT_EQ(openDescriptors(), fds);
    EXPECT_EQ(vyn::test::liveBlocks(), blocks);
}

// Last: it closes the log, which only a new load hook run reopens.
TEST(FileOpenFailure, LogThatCannotOpenTurnsLoggingOffAndKeepsThePath) {
    const int fds = openDescriptors();
    ASSERT_NE(g_fLogFile, nullptr);
    const char path[] = "/tmp/vyn-hardening.log";
    {
        vyn::test::failAll(Call::Open);
        vyn::test::failAll(Call::Fopen);
        EXPECT_EQ(setVynUtilitiesLogPath(path, static_cast<int>(std::strlen(path))), 1);
        vyn::test::disarmAll();
    }
    EXPECT_EQ(g_fLogFile, nullptr);
    EXPECT_STREQ(g_fLogPath, path);
    EXPECT_EQ(openDescriptors(), fds - 1);  // the old log's descriptor is gone, nothing new
    char name[248];
    int type;
    EXPECT_EQ(getActivatedDevice(name, sizeof name, &type), VYN_OK);  // logging off is no failure
    my_load();                                                        // opens the default log again
    EXPECT_NE(g_fLogFile, nullptr);
    EXPECT_EQ(openDescriptors(), fds);
}

}  // namespace
