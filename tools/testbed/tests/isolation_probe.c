/* The isolation test's hands, linked statically so that no preload stands
 * between it and the kernel: it opens paths by a raw openat system call,
 * sends datagrams, plays the outside's pty and listeners, and runs a program
 * under a seccomp filter that refuses unshare.
 *
 *   isolation_probe open PATH PAYLOAD        openat, then write PAYLOAD; prints "opened" or the
 * errno name isolation_probe send ADDR PORT PAYLOAD   one datagram (broadcast allowed); prints
 * "sent" or the errno name isolation_probe pty LINK READY           a pty linked as LINK; prints
 * what reaches it before a line "END" isolation_probe udp PORT READY           a listener on
 * 0.0.0.0:PORT; prints what reaches it before "END" isolation_probe no-unshare PROGRAM ARGS  runs
 * PROGRAM with unshare refused (EPERM) by a seccomp filter READY is a file created once the pty or
 * listener is in place. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

static int say_errno(void) {
    const char *name = strerrorname_np(errno);
    printf("%s\n", name ? name : "error");
    return 0;
}

static void ready(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || close(fd) != 0) {
        perror(path);
        exit(1);
    }
}

/* What arrived, with bytes outside printable ASCII as \xHH; "nothing" for none. */
static void show(const char *data, size_t n) {
    if (n == 0) printf("nothing");
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)data[i];
        if (c >= 0x20 && c < 0x7f && c != '\\')
            putchar(c);
        else
            printf("\\x%02x", c);
    }
    putchar('\n');
}

static int probe_open(const char *path, const char *payload) {
    long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return say_errno();
    ssize_t n = write((int)fd, payload, strlen(payload));
    close((int)fd);
    printf(n < 0 ? "opened, not written\n" : "opened\n");
    return 0;
}

static int probe_send(const char *addr, const char *port, const char *payload) {
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(port))};
    if (inet_pton(AF_INET, addr, &to.sin_addr) != 1) return 2;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (s < 0 || setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return say_errno();
    if (sendto(s, payload, strlen(payload), 0, (struct sockaddr *)&to, sizeof to) < 0)
        return say_errno();
    close(s);
    printf("sent\n");
    return 0;
}

/* Reads until the marker line "END", which the test writes last: whatever
 * came earlier is already queued before it. */
static int play_pty(const char *link, const char *ready_file) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return say_errno();
    const char *slave_name = ptsname(master);
    int slave = open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios raw;
    if (slave < 0 || tcgetattr(slave, &raw) != 0) return say_errno();
    cfmakeraw(&raw);
    if (tcsetattr(slave, TCSANOW, &raw) != 0 || symlink(slave_name, link) != 0) return say_errno();
    ready(ready_file);
    static char got[65536];
    size_t n = 0;
    for (;;) {
        ssize_t r = read(master, got + n, sizeof got - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += (size_t)r;
        if (n >= 4 && memcmp(got + n - 4, "END\n", 4) == 0) {
            n -= 4;
            break;
        }
        if (n == sizeof got) break;
    }
    show(got, n);
    return 0;
}

static int play_udp(const char *port, const char *ready_file) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(port))};
    if (s < 0 || bind(s, (struct sockaddr *)&at, sizeof at) != 0) return say_errno();
    ready(ready_file);
    static char got[65536];
    size_t n = 0;
    char one[2048];
    for (;;) {
        ssize_t r = recv(s, one, sizeof one, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return say_errno();
        if (r == 3 && memcmp(one, "END", 3) == 0) break;
        if (n + (size_t)r + 1 > sizeof got) break;
        memcpy(got + n, one, (size_t)r);
        n += (size_t)r;
        got[n++] = '|';
    }
    show(got, n);
    return 0;
}

static int no_unshare(char **argv) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {.len = sizeof filter / sizeof filter[0], .filter = filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        return say_errno();
    execvp(argv[0], argv);
    perror(argv[0]);
    return 127;
}

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc == 4 && strcmp(argv[1], "open") == 0) return probe_open(argv[2], argv[3]);
    if (argc == 5 && strcmp(argv[1], "send") == 0) return probe_send(argv[2], argv[3], argv[4]);
    if (argc == 4 && strcmp(argv[1], "pty") == 0) return play_pty(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "udp") == 0) return play_udp(argv[2], argv[3]);
    if (argc >= 3 && strcmp(argv[1], "no-unshare") == 0) return no_unshare(argv + 2);
    fprintf(stderr, "usage: isolation_probe open|send|pty|udp|no-unshare ...\n");
    return 2;
}
