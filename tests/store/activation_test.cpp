// Activation and read-back of the activated terminal, end to end in the
// sandbox: the private home, umockdev ttys played by simulated terminals.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include "../serial/log_capture.h"
#include "VynUtilities.h"
#include "store/store.h"
#include "testkit/files.h"
#include "testkit/pty_terminal.h"
#include "testkit/testbed.h"

namespace {

using namespace std::chrono_literals;
using vyn::test::PtyTerminal;
using vyn::test::readFile;
using vyn::test::TerminalStep;
using vyn::test::Testbed;

// An activation that gets as far as making the directory logs one of these two lines. KO is no
// failure: with the directory already there, the activation goes on and can still return 1.
const char kDirLineOk[] = "Create project dir: OK";
const char kDirLineKo[] = "Create project dir: KO (Maybe directory already exists)";
const char kNoFileLine[] = "Unable to read file MarquetileLinux, maybe file don't exists";

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The record starts zeroed and strncpy copies at most size - 1 bytes, so the last byte of each
// array stays NUL however long the argument is. Activated is set here, but the stored line has no
// entry for it.
IPDevice_t ipRecord(const char *ip, const char *mac, const char *name, int useSsl) {
    IPDevice_t d{};
    std::strncpy(d.AddrIP, ip, sizeof d.AddrIP - 1);
    std::strncpy(d.AddrMAC, mac, sizeof d.AddrMAC - 1);
    std::strncpy(d.Name, name, sizeof d.Name - 1);
    d.Activated = 1;
    d.UseSsl = useSsl;
    return d;
}

// Starts every test from a home without the directory, with a fresh log.
class Store : public ::testing::Test {
  protected:
    // A previous test may have left a regular file, a symbolic link or a directory under the
    // file's name, so both unlink and rmdir are tried and their results ignored. The file must go
    // first, since rmdir removes only an empty directory.
    void SetUp() override {
        auto h = vyn::store::realUserHome();
        ASSERT_TRUE(h);
        home = *h;
        dir = home + "/.QuenduroMarquetile";
        file = dir + "/MarquetileLinux.txt";
        ::unlink(file.c_str());
        ::rmdir(file.c_str());
        ::rmdir(dir.c_str());
        // Stops the test here if anything else was left in the directory, because the log checks
        // below depend on whether the directory has to be created.
        ASSERT_FALSE(exists(dir));
    }
    // An ofstream does not create missing directories, hence the mkdir, whose result is ignored
    // because the directory may exist. An activation after this call logs the KO line rather than
    // the OK line.
    void writeFile(const std::string &text) {
        ::mkdir(dir.c_str(), 0777);
        std::ofstream(file, std::ios::binary) << text;
    }
    std::string contents() const { return readFile(file); }

    std::string home, dir, file;
    vyn::test::LogCapture log;
};

// ---- IP activation ---------------------------------------------------------

struct IpCase {
    const char *label;
    IPDevice_t record;
    // The complete expected contents of the file, with the final newline.
    std::string line;
};

// Lets googletest show the label in its messages instead of a dump of the record's bytes.
void PrintTo(const IpCase &c, std::ostream *os) { *os << c.label; }

class IpActivation : public Store, public ::testing::WithParamInterface<IpCase> {};

TEST_P(IpActivation, WritesTheExactLine) {
    EXPECT_EQ(activateIPDevice(&GetParam().record), 1);
    EXPECT_EQ(contents(), GetParam().line);
    // Comparing the whole list also shows that a successful write adds no line of its own after
    // the directory line.
    EXPECT_EQ(log.entries(), std::vector<std::string>{kDirLineOk});
}

// Fills AddrIP and Name to their last byte, so neither holds a NUL. Code that looked for the
// terminator without a bound would run on past the array. The expected line shows the sizes: 20
// characters for AddrIP and 248 for Name.
IPDevice_t unterminated() {
    IPDevice_t d = ipRecord("10.0.0.9", "aa:bb:cc:dd:ee:ff", "", 0);
    std::memset(d.AddrIP, '1', sizeof d.AddrIP);
    std::memset(d.Name, 'N', sizeof d.Name);
    return d;
}

// The labels become part of the test names, so they have to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Records, IpActivation,
    ::testing::Values(
        IpCase{"Example", ipRecord("10.0.0.5", "00:11:22:33:44:55", "T1", 1),
               "AddrIP=10.0.0.5;AddrMAC=00:11:22:33:44:55;Name=T1;Type=3;UseSsl=1;\n"},
        IpCase{"UseSslMinusOne", ipRecord("10.0.0.5", "00:11:22:33:44:55", "T1", -1),
               "AddrIP=10.0.0.5;AddrMAC=00:11:22:33:44:55;Name=T1;Type=3;UseSsl=-1;\n"},
        IpCase{"UseSslLimits", ipRecord("1.2.3.4", "", "", INT_MIN),
               "AddrIP=1.2.3.4;AddrMAC=;Name=;Type=3;UseSsl=-2147483648;\n"},
        // "=" and spaces read back as they are (";" and line breaks are
        // refused: activation_guards_test.cpp)
        IpCase{"ValuesWrittenAsTheyAre", ipRecord("a b", "x=y", "N=1 ", 0),
               "AddrIP=a b;AddrMAC=x=y;Name=N=1 ;Type=3;UseSsl=0;\n"},
        // fields without their NUL are taken up to the end of their arrays
        IpCase{"UnterminatedFieldsAreCut", unterminated(),
               "AddrIP=" + std::string(20, '1') + ";AddrMAC=aa:bb:cc:dd:ee:ff;Name=" +
                   std::string(248, 'N') + ";Type=3;UseSsl=0;\n"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(Store, IpActivationReplacesTheWholeFile) {
    IPDevice_t first = ipRecord("10.0.0.5", "00:11:22:33:44:55", "T1", 1);
    IPDevice_t second = ipRecord("10.0.0.6", "00:11:22:33:44:66", "T2", 0);
    EXPECT_EQ(activateIPDevice(&first), 1);
    EXPECT_EQ(activateIPDevice(&second), 1);
    EXPECT_EQ(contents(), "AddrIP=10.0.0.6;AddrMAC=00:11:22:33:44:66;Name=T2;Type=3;UseSsl=0;\n");
    // The second activation finds the directory made by the first, so its mkdir fails and the KO
    // line is logged, although the call returned 1.
    EXPECT_EQ(log.entries(), (std::vector<std::string>{kDirLineOk, kDirLineKo}));

    char name[248] = {};
    // No stored Type in this test is -7, so the value would still be there if the call left the
    // output alone.
    int type = -7;
    EXPECT_EQ(getActivatedDevice(name, sizeof name, &type), 1);
    EXPECT_STREQ(name, "T2");
    EXPECT_EQ(type, 3);
}

// The null check comes before the directory is made, which is why there is neither a directory nor
// a directory line.
TEST_F(Store, IpActivationWithNullDeviceTouchesNothing) {
    EXPECT_EQ(activateIPDevice(nullptr), 0);
    EXPECT_FALSE(exists(dir));
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(Store, FileThatCannotBeOpenedGives6) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    // Holds even for root: a directory cannot be opened for writing or replaced by a regular file,
    // whatever the caller's permissions, so the failure does not depend on who runs the test.
    ASSERT_EQ(::mkdir(file.c_str(), 0777), 0);  // a directory where the file belongs
    IPDevice_t d = ipRecord("10.0.0.5", "00:11:22:33:44:55", "T1", 1);
    EXPECT_EQ(activateIPDevice(&d), 6);
    EXPECT_EQ(log.entries(),
              (std::vector<std::string>{kDirLineKo, "Error to write in file MarquetileLinux"}));
}

// The entries of the directory, to show that no temporary file is left.
std::vector<std::string> entriesOf(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        ::closedir(d);
    }
    // readdir gives entries in no fixed order, so they are sorted to compare with a fixed list.
    // The order is by byte value, which puts the capital M of MarquetileLinux.txt before the small
    // k of kept.txt.
    std::sort(names.begin(), names.end());
    return names;
}

// A file put in place by a rename brings its own mode along, so the old mode has to be carried
// over to the new file. 0640 is chosen by the test so that a default such as 0644 would show up as
// a difference.
TEST_F(Store, ReplacementKeepsTheFilesModeAndLeavesNoTemporaryFile) {
    writeFile("Type=2;\n");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    IPDevice_t d = ipRecord("10.0.0.5", "00:11:22:33:44:55", "T1", 1);
    EXPECT_EQ(activateIPDevice(&d), 1);
    EXPECT_EQ(contents(), "AddrIP=10.0.0.5;AddrMAC=00:11:22:33:44:55;Name=T1;Type=3;UseSsl=1;\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entriesOf(dir), (std::vector<std::string>{"MarquetileLinux.txt"}));
}

// A rename onto the link's own path would put a regular file in place of the link. The link
// therefore has to be followed first and the replacement made at its target.
TEST_F(Store, SymbolicLinkStaysAndTheFileItNamesIsReplaced) {
    ::mkdir(dir.c_str(), 0777);
    const std::string real = dir + "/kept.txt";
    std::ofstream(real, std::ios::binary) << "Type=2;\n";
    // The target is a bare name, so it is found only if it is resolved against the link's
    // directory and not against the working directory of the process.
    ASSERT_EQ(::symlink("kept.txt", file.c_str()), 0);  // relative to the link's directory
    IPDevice_t d = ipRecord("10.0.0.5", "00:11:22:33:44:55", "T1", 1);
    EXPECT_EQ(activateIPDevice(&d), 1);
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report the regular file behind it.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(real),
              "AddrIP=10.0.0.5;AddrMAC=00:11:22:33:44:55;Name=T1;Type=3;UseSsl=1;\n");
    // The temporary file must be gone here too. kept.txt is removed by the test itself because
    // SetUp does not know that name: left behind, it would keep the directory from being removed
    // for the next test.
    EXPECT_EQ(entriesOf(dir), (std::vector<std::string>{"MarquetileLinux.txt", "kept.txt"}));
    ::unlink(real.c_str());
}

// A host that ignores SIGXFSZ under a file-size limit smaller than the new
// line: the write fails with EFBIG part-way, and the previous file stays
// whole. In a child, so the limit and the signal setting stay there.
TEST_F(Store, FileSizeLimitGives6AndKeepsThePreviousFile) {
    const std::string previous =
        "AddrIP=10.0.0.1;AddrMAC=00:11:22:33:44:01;Name=OLD;Type=3;UseSsl=0;\n";
    writeFile(previous);
    IPDevice_t d = ipRecord("10.0.0.5", "00:11:22:33:44:55", "A-MUCH-LONGER-NAME", 1);
    // The new line is 83 bytes, so the limit below is 73. The previous line is 68 bytes and fits
    // under it, and the new one fails with its last 10 bytes still to be written.
    const std::size_t newSize = std::strlen(
        "AddrIP=10.0.0.5;AddrMAC=00:11:22:33:44:55;Name=A-MUCH-LONGER-NAME;Type=3;UseSsl=1;\n");
    // Empties the stdio buffers before the fork, so the child holds no copy of pending output that
    // it could print a second time.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The default action of SIGXFSZ ends the process. Ignored, it lets the write return an
        // error, which the library can turn into code 6.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = newSize - 10;
        // 100 and 101 are outside the activation codes tested here, so a failed setup or a changed
        // signal setting cannot be taken for a result of the library.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(100);
        const int result = activateIPDevice(&d);
        // the library left the host's own signal setting alone
        struct sigaction now {};
        ::sigaction(SIGXFSZ, nullptr, &now);
        ::_exit(now.sa_handler == SIG_IGN ? result : 101);
    }
    int status = 0;
    // Also makes sure the child has finished before the parent looks at the file and the
    // directory.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 6);
    EXPECT_EQ(contents(), previous);
    // The half-written temporary file has to be removed on failure as well as on success.
    EXPECT_EQ(entriesOf(dir), (std::vector<std::string>{"MarquetileLinux.txt"}));
    // (The child's log lines meet the same limit; the fault tests check the
    // "Error to write" line.)
}

// ---- reading back ------------------------------------------------------------

TEST_F(Store, NameSizeEdge) {
    IPDevice_t d = ipRecord("10.0.0.5", "00:11:22:33:44:55", "T1", 1);
    ASSERT_EQ(activateIPDevice(&d), 1);
    char name[8];
    std::memset(name, 'z', sizeof name);
    int type = -7;
    // "T1" needs three bytes with its NUL. With room for two the call gives 2 and writes neither
    // output: the type stays -7 although the file holds Type=3.
    EXPECT_EQ(getActivatedDevice(name, 2, &type), 2);  // no room for the NUL
    EXPECT_EQ(name[0], 'z');
    EXPECT_EQ(type, -7);
    EXPECT_EQ(getActivatedDevice(name, 0, &type), 2);
    EXPECT_EQ(name[0], 'z');
    EXPECT_EQ(getActivatedDevice(name, 3, &type), 1);
    EXPECT_STREQ(name, "T1");
    EXPECT_EQ(name[3], 'z');  // nothing written past the NUL
    EXPECT_EQ(type, 3);
}

// With no file present, a call that went as far as opening it would give 5 and log a line. Getting
// 0 and an empty log shows that the arguments are checked first, and the valid one of the two is
// left as it was.
TEST_F(Store, NullArgumentsGive0WithoutOpeningTheFile) {
    char name[16] = "kept";
    int type = 5;
    EXPECT_EQ(getActivatedDevice(name, sizeof name, nullptr), 0);
    EXPECT_EQ(getActivatedDevice(nullptr, 16, &type), 0);
    EXPECT_STREQ(name, "kept");
    EXPECT_EQ(type, 5);
    EXPECT_TRUE(log.entries().empty());  // no file, yet no "Unable to read" line
}

TEST_F(Store, NoFileGives5AndTheLogLine) {
    char name[16] = "kept";
    int type = 5;
    EXPECT_EQ(getActivatedDevice(name, sizeof name, &type), 5);
    EXPECT_STREQ(name, "kept");
    EXPECT_EQ(type, 5);
    EXPECT_EQ(log.entries(), std::vector<std::string>{kNoFileLine});
}

// The expected outputs include what must not be touched: "?" and -7 are the values NameAndType
// puts into the buffer and the type before the call.
struct ReadCase {
    const char *label;
    std::string text;
    int code;
    std::string name;  // "?" when the name buffer must stay untouched
    int type;          // -7 when the type must stay untouched
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.label; }

class ReadBack : public Store, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadBack, NameAndType) {
    const auto &c = GetParam();
    writeFile(c.text);
    // Sixteen bytes hold a name of 15 characters and its NUL. This is the edge that
    // LongestNameThatFits (15) and NameTooLongStopsBeforeType (16) stand on either side of.
    char name[16] = "?";
    int type = -7;
    EXPECT_EQ(getActivatedDevice(name, sizeof name, &type), c.code);
    EXPECT_EQ(std::string(name), c.name);
    EXPECT_EQ(type, c.type);
    EXPECT_TRUE(log.entries().empty());  // no log line on success
}

// A readable file gives 1 even if it holds no usable entry; an output without a valid value simply
// stays unchanged. For a number, leading blanks are skipped and trailing letters ignored, so "
// 7abc" gives 7, while 99999999999 does not fit an int and sets nothing.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadBack,
    ::testing::Values(
        ReadCase{"SerialLine", "Interface=/dev/ttyACM0;Name=T2;Type=0;\n", 1, "T2", 0},
        ReadCase{"FirstOccurrenceWinsNameBeforeType", "Type=2;Name=X;Type=0;\n", 1, "X", 2},
        ReadCase{"TypeWithTrailingLetters", "Name=A;Type= 7abc;\n", 1, "A", 7},
        ReadCase{"LastEntryWithoutSemicolon", "Name=B;Type=3\n", 1, "B", 3},
        ReadCase{"NoEqualsAtAll", "garbage\n", 1, "?", -7}, ReadCase{"EmptyFile", "", 1, "?", -7},
        ReadCase{"TypeNotANumber", "Name=C;Type=abc;\n", 1, "C", -7},
        ReadCase{"TypeOutsideInt", "Name=C;Type=99999999999;\n", 1, "C", -7},
        ReadCase{"NegativeType", "Type=-2147483648;\n", 1, "?", INT_MIN},
        ReadCase{"NameOnly", "Name=only;\n", 1, "only", -7},
        ReadCase{"EmptyName", "Name=;Type=2;\n", 1, "", 2},
        ReadCase{"NameTooLongStopsBeforeType", "Name=0123456789abcdef;Type=2;\n", 2, "?", -7},
        ReadCase{"LongestNameThatFits", "Name=0123456789abcde;Type=2;\n", 1, "0123456789abcde", 2}),
    [](const auto &info) { return std::string(info.param.label); });

// ---- the user database -------------------------------------------------------

// Rewrites the real user's entry in /etc/passwd (the sandbox's private overlay)
// and puts the file back afterwards. The user database is limited to the file
// meanwhile: nss-systemd would otherwise make up an entry for root.
class PasswdEntry {
  public:
    // Both files are read into the members before either is rewritten, so the destructor can put
    // back their exact bytes. The changes last as long as the object does, which is why the tests
    // limit it with a block where they need the real entry again.
    explicit PasswdEntry(const std::string &newHome, bool remove = false)
        : saved_(readFile(kPath)), savedNss_(readFile(kNss)) {
        std::istringstream nss(savedNss_);
        std::string nssOut;
        for (std::string line; std::getline(nss, line);)
            nssOut += (line.rfind("passwd:", 0) == 0 ? std::string("passwd: files") : line) + "\n";
        std::ofstream(kNss, std::ios::binary | std::ios::trunc) << nssOut;
        std::istringstream in(saved_);
        std::string out, line;
        // The colons on both sides make this match a whole field: ":0:" is not found in ":1000:".
        const std::string uid = ":" + std::to_string(::getuid()) + ":";
        while (std::getline(in, line)) {
            // name:x:uid:gid:gecos:home:shell
            std::size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1);
            // c2 is the colon in front of the uid, so the comparison starts there. In a line
            // without colons c1 is npos, c1 + 1 wraps to 0, the second search finds nothing
            // either, and the line is copied unchanged.
            bool mine = c2 != std::string::npos && line.compare(c2, uid.size(), uid) == 0;
            // The loop goes on after a match, so a uid listed under several names loses all its
            // entries and a lookup by uid cannot fall through to a second one.
            if (mine && remove) continue;
            if (mine) {
                // Three more colons lead from c2 past uid, gid and gecos. In
                // "root:x:0:0:root:/root:/bin/sh" c2 is 6, c5 becomes 15 and c6 is 21, so the text
                // between them, "/root", is replaced.
                std::size_t c5 = c2;
                for (int i = 0; i < 3; ++i) c5 = line.find(':', c5 + 1);
                std::size_t c6 = line.find(':', c5 + 1);
                line = line.substr(0, c5 + 1) + newHome + line.substr(c6);
            }
            out += line + "\n";
        }
        std::ofstream(kPath, std::ios::binary | std::ios::trunc) << out;
    }
    // Runs as well when a failed ASSERT returns from the test early, so later tests find the real
    // user entry.
    ~PasswdEntry() {
        std::ofstream(kPath, std::ios::binary | std::ios::trunc) << saved_;
        std::ofstream(kNss, std::ios::binary | std::ios::trunc) << savedNss_;
    }

  private:
    static constexpr const char *kPath = "/etc/passwd";
    static constexpr const char *kNss = "/etc/nsswitch.conf";
    std::string saved_, savedNss_;
};

TEST_F(Store, NoUserEntry) {
    {
        PasswdEntry gone("", true);
        ASSERT_FALSE(vyn::store::realUserHome());
        IPDevice_t d = ipRecord("10.0.0.5", "00:11:22:33:44:55", "T1", 1);
        EXPECT_EQ(activateIPDevice(&d), 6);
        // This port does not exist, yet the code is 6 and not 9: the home directory is looked up
        // before the port is tried. The log below has no getCompanionName line for the same
        // reason.
        EXPECT_EQ(activateUSBDevice("ttyVYNNOPE0"), 6);
        char name[16] = "kept";
        int type = 5;
        EXPECT_EQ(getActivatedDevice(name, sizeof name, &type), 5);
        EXPECT_STREQ(name, "kept");
    }
    const std::string uid = std::to_string(::getuid());
    EXPECT_EQ(log.entries(),
              (std::vector<std::string>{
                  "Error to write in file MarquetileLinux, no home directory for user " + uid,
                  "Error to write in file MarquetileLinux, no home directory for user " + uid,
                  "Unable to read file MarquetileLinux, no home directory for user " + uid}));
    EXPECT_FALSE(exists(dir));
}

// With an empty home taken at face value, the path would begin at the root directory and the
// activation would create /.QuenduroMarquetile there.
TEST_F(Store, EmptyHomeCountsAsNone) {
    PasswdEntry empty("");
    EXPECT_FALSE(vyn::store::realUserHome());
    IPDevice_t d = ipRecord("10.0.0.5", "00:11:22:33:44:55", "T1", 1);
    EXPECT_EQ(activateIPDevice(&d), 6);
    EXPECT_FALSE(exists("/.QuenduroMarquetile"));
}

// The directory and file names add 40 characters to the home. 472 + 40 and the NUL make 513 bytes,
// one too many for 512; 471 + 40 + 1 fills the buffer exactly.
TEST_F(Store, HomeTooLongForTheIpPathButNotForTheOthers) {
    // 472 characters: one more than the 512-byte path buffer holds
    std::string longHome = home;
    // The length is built from several directories because a single path component is limited to
    // 255 bytes. Each round adds 101 characters, and the loop stops when at most 101 are left.
    // From a home of 5 characters it reaches 409, and the last component gets 472 - 409 - 1 = 62.
    while (longHome.size() + 101 < 472) {
        longHome += "/" + std::string(100, 'h');
        ::mkdir(longHome.c_str(), 0777);
    }
    longHome += "/" + std::string(472 - longHome.size() - 1, 'h');
    ASSERT_EQ(longHome.size(), 472u);
    ASSERT_EQ(::mkdir(longHome.c_str(), 0777), 0);
    {
        PasswdEntry moved(longHome);
        IPDevice_t d = ipRecord("10.0.0.5", "00:11:22:33:44:55", "T1", 1);
        EXPECT_EQ(activateIPDevice(&d), 6);
        // The length is checked before anything is created, so the refused activation leaves no
        // directory behind.
        EXPECT_FALSE(exists(longHome + "/.QuenduroMarquetile"));
        EXPECT_FALSE(vyn::store::readActivatedFile(vyn::store::kFixedPathBuffer));

        // the reader builds its path without a limit
        ::mkdir((longHome + "/.QuenduroMarquetile").c_str(), 0777);
        // The stream is a temporary that closes at the end of this statement, so the text is in
        // the file before it is read back.
        std::ofstream(longHome + "/.QuenduroMarquetile/MarquetileLinux.txt") << "Name=L;Type=2;\n";
        char name[16] = {};
        int type = 0;
        EXPECT_EQ(getActivatedDevice(name, sizeof name, &type), 1);
        EXPECT_STREQ(name, "L");
        // The file exists by now, so this result comes from the path limit alone; the earlier
        // check could also have failed for want of a file.
        EXPECT_FALSE(vyn::store::readActivatedFile(vyn::store::kFixedPathBuffer));
        EXPECT_TRUE(vyn::store::readActivatedFile());
    }
    // Just the refused activation logged a line. The limited reads that found nothing are silent.
    EXPECT_EQ(log.entries(),
              std::vector<std::string>{"Error to write in file MarquetileLinux, path too long"});

    // 471 characters still fit
    std::string fits = longHome.substr(0, 471);
    // One character shorter is another directory beside the first one, so it has to be created
    // too.
    ASSERT_EQ(::mkdir(fits.c_str(), 0777), 0);
    PasswdEntry moved(fits);
    IPDevice_t d = ipRecord("10.0.0.5", "00:11:22:33:44:55", "T1", 1);
    EXPECT_EQ(activateIPDevice(&d), 1);
    EXPECT_TRUE(vyn::store::readActivatedFile(vyn::store::kFixedPathBuffer));
}

// ---- serial activation -----------------------------------------------------

class SerialActivation : public Store {
  protected:
    // Belongs to the fixture, so it outlives the PtyTerminal objects that the test bodies create
    // on its master descriptors.
    Testbed testbed;
};

TEST_F(SerialActivation, UsbTerminalIsRecordedAndReadBack) {
    testbed.addUsbSerial({"04ab", "0c1d", "ttyACM0"});
    PtyTerminal t(testbed.masterFd("ttyACM0"), {TerminalStep::answer("ATI\r", "\r\nT2\r\nOK\r\n")});
    EXPECT_EQ(activateUSBDevice("ttyACM0"), 1);
    EXPECT_EQ(contents(), "Interface=/dev/ttyACM0;Name=T2;Type=0;\n");
    auto entries = log.entries();
    // The three lines follow the order of the work: directory, bytes received, name found. The
    // count in the second is of raw bytes, 2 + 2 + 2 + 2 + 2 = 10 for "\r\nT2\r\nOK\r\n", although
    // the log shows each CR and LF as two characters.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], kDirLineOk);
    EXPECT_EQ(entries[1],
              "INFO: (getCompanionName /dev/ttyACM0): receive:10/\\r\\nT2\\r\\nOK\\r\\n");
    EXPECT_EQ(entries[2], "getCompanionName /dev/ttyACM0: Name=(T2)");
    char name[248];
    int type = -1;
    EXPECT_EQ(getActivatedDevice(name, sizeof name, &type), 1);
    EXPECT_STREQ(name, "T2");
    EXPECT_EQ(type, 0);
}

TEST_F(SerialActivation, Rs232TerminalIsRecordedWithType2) {
    testbed.addRs232Ports();
    PtyTerminal t(testbed.masterFd("ttyS3"), {TerminalStep::answer("ATI\r", "\r\nT3\r\nOK\r\n")});
    EXPECT_EQ(activateRS232Device("ttyS3"), 1);
    EXPECT_EQ(contents(), "Interface=/dev/ttyS3;Name=T3;Type=2;\n");
    char name[248];
    int type = -1;
    EXPECT_EQ(getActivatedDevice(name, sizeof name, &type), 1);
    EXPECT_STREQ(name, "T3");
    EXPECT_EQ(type, 2);
}

// The link's name is stored, not the ttyACM0 node it leads to, so the record keeps the name the
// caller chose.
TEST_F(SerialActivation, AliasLinkIsStoredAsGiven) {
    testbed.addUsbSerial({"04ab", "0c1d", "ttyACM0", "posterm"});
    PtyTerminal t(testbed.masterFd("ttyACM0"), {TerminalStep::answer("ATI\r", "T4\r\nOK\r\n")});
    EXPECT_EQ(activateUSBDevice("posterm"), 1);
    EXPECT_EQ(contents(), "Interface=/dev/posterm;Name=T4;Type=0;\n");
}

struct FailedQueryCase {
    const char *label;
    const char *port;  // relative to /dev
    // When empty, no terminal is attached and a port that can be opened stays silent.
    std::vector<TerminalStep> steps;
    int code;
    std::string lastLog;
};

void PrintTo(const FailedQueryCase &c, std::ostream *os) { *os << c.label; }

class FailedQuery : public SerialActivation,
                    public ::testing::WithParamInterface<FailedQueryCase> {};

// The file may be replaced only after a name has been received. A failure at any earlier point
// must leave the old record both byte for byte and as getActivatedDevice reads it.
TEST_P(FailedQuery, LeavesThePreviousTerminalRecorded) {
    const auto &c = GetParam();
    testbed.addRs232Ports();
    const std::string previous =
        "AddrIP=10.0.0.5;AddrMAC=00:11:22:33:44:55;Name=T1;Type=3;UseSsl=1;\n";
    writeFile(previous);
    std::unique_ptr<PtyTerminal> t;
    if (!c.steps.empty()) t = std::make_unique<PtyTerminal>(testbed.masterFd("ttyS5"), c.steps);
    EXPECT_EQ(activateRS232Device(c.port), c.code);
    EXPECT_EQ(contents(), previous);
    auto entries = log.entries();
    // With at least two entries, front and back are different lines: the directory line and the
    // error.
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries.front(), kDirLineKo);
    EXPECT_EQ(entries.back(), c.lastLog);
    char name[248];
    int type = -1;
    EXPECT_EQ(getActivatedDevice(name, sizeof name, &type), 1);
    EXPECT_STREQ(name, "T1");
    EXPECT_EQ(type, 3);
}

// The codes tell the stages apart: 9 for a port that is refused or cannot be opened, 4 for no
// answer, 0 for an answer without a name. The path is judged by its text, so "/dev/../dev/ttyS5"
// is refused although it would lead back to an existing port. The 2 at the end of the NoDevice
// line is ENOENT.
INSTANTIATE_TEST_SUITE_P(
    Ports, FailedQuery,
    ::testing::Values(
        FailedQueryCase{"NoDevice",
                        "ttyVYNNOPE0",
                        {},
                        9,
                        "ERROR: (getCompanionName /dev/ttyVYNNOPE0): Unable to open port com 2"},
        // the RS232 search's Port: the same port as its bare name
        FailedQueryCase{"FullPathOfThePort",
                        "/dev/ttyS5",
                        {},
                        4,
                        "ERROR: (getCompanionName /dev/ttyS5): Nothing to read"},
        FailedQueryCase{
            "PathElsewhere", "/etc/passwd", {}, 9, "Error port leaves /dev : /etc/passwd"},
        FailedQueryCase{"DotDot", "../ttyS5", {}, 9, "Error port leaves /dev : ../ttyS5"},
        FailedQueryCase{"DotDotBackIntoDev",
                        "/dev/../dev/ttyS5",
                        {},
                        9,
                        "Error port leaves /dev : /dev/../dev/ttyS5"},
        FailedQueryCase{
            "DoubledDev", "/dev//dev/ttyS5", {}, 9, "Error port leaves /dev : /dev//dev/ttyS5"},
        FailedQueryCase{
            "Silent", "ttyS5", {}, 4, "ERROR: (getCompanionName /dev/ttyS5): Nothing to read"},
        FailedQueryCase{"AnswerWithoutName",
                        "ttyS5",
                        {TerminalStep::answer("ATI\r", "\r\nOK\r\n")},
                        0,
                        "ERROR: (getCompanionName /dev/ttyS5): Name is null"}),
    [](const auto &info) { return std::string(info.param.label); });

// The directory is made before the port is opened, so it remains after a failed query while the
// file is never created.
TEST_F(SerialActivation, DirectoryComesFirstEvenWithoutATerminal) {
    EXPECT_EQ(activateUSBDevice("ttyVYNNOPE0"), 9);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(
        log.entries(),
        (std::vector<std::string>{
            kDirLineOk, "ERROR: (getCompanionName /dev/ttyVYNNOPE0): Unable to open port com 2"}));
}

TEST_F(SerialActivation, FileThatCannotBeOpenedGives6AfterTheExchange) {
    testbed.addUsbSerial({"04ab", "0c1d", "ttyACM0"});
    PtyTerminal t(testbed.masterFd("ttyACM0"), {TerminalStep::answer("ATI\r", "T2\r\nOK\r\n")});
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(file.c_str(), 0777), 0);
    // Code 6 instead of 4 or 9 shows that the exchange succeeded and the failure came with the
    // file. The terminal has therefore been asked even though nothing could be stored.
    EXPECT_EQ(activateUSBDevice("ttyACM0"), 6);
    EXPECT_TRUE(t.waitReceived(4, 10s));
    EXPECT_EQ(t.received(), "ATI\r");
    EXPECT_EQ(log.entries().back(), "Error to write in file MarquetileLinux");
}

// As with a null IP record, the check comes before the directory is made, so there is no trace on
// disk or in the log.
TEST_F(SerialActivation, NullPortTouchesNothing) {
    EXPECT_EQ(activateUSBDevice(nullptr), 0);
    EXPECT_EQ(activateRS232Device(nullptr), 0);
    EXPECT_FALSE(exists(dir));
    EXPECT_TRUE(log.entries().empty());
}

}  // namespace
