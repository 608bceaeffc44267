// A C++ host with functions of its own under the generic names the library
// exports (my_load, my_unload, addAuthorizedVidPid). Linked against the
// library like any host; prints what the library did at load and exits 0 when
// the library's own hooks ran.
#include <cstdio>
#include <cstring>
#include <list>
#include <string>

#include "VynUtilities.h"

extern FILE *g_fLogFile;
extern char g_fLogPath[256];
extern std::list<std::string> *g_vid_pid_list;

static int g_hostCalls = 0;

// The host's own, unrelated functions: the library must never call them.
void my_load() { ++g_hostCalls; }
void my_unload() { ++g_hostCalls; }
extern "C" int addAuthorizedVidPid(uint16_t, uint16_t) {
    ++g_hostCalls;
    return 0;
}

int main() {
    std::printf("log=%s path=%s pairs=%zu hostcalls=%d\n", g_fLogFile ? "open" : "closed",
                g_fLogPath, g_vid_pid_list ? g_vid_pid_list->size() : 0, g_hostCalls);
    std::fflush(stdout);
    return g_hostCalls == 0 && g_fLogFile && g_vid_pid_list && g_vid_pid_list->size() == 64 ? 0 : 1;
}
