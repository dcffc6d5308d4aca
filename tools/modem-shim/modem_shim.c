/* Modem lines for pseudo-terminals, for running serial code under Wine.
 *
 * A pty has no DTR, RTS, CTS or DSR: TIOCMGET and friends fail on it, and Wine
 * turns that into a failed GetCommModemStatus or EscapeCommFunction. Loaded
 * with LD_PRELOAD into a 32-bit Wine process, this library answers those four
 * requests for pty slaves from a small file shared with the program that plays
 * the device on the master side:
 *
 *   $TARNWICK_MODEM_DIR/pts<N>   for /dev/pts/<N>; 8 bytes, two native uint32:
 *     [0] lines driven by the computer (TIOCM_DTR, TIOCM_RTS): written here
 *     [1] lines driven by the device (TIOCM_CTS, TIOCM_DSR, TIOCM_CAR,
 *         TIOCM_RNG): written by the device side only
 *
 * A pty without such a file, and every other descriptor and request, goes to
 * the real ioctl unchanged. Each word has one writing side, and this side
 * changes its word with atomic operations on a shared mapping, so several
 * threads and processes may use one port at once.
 *
 * Debian's 32-bit Wine is built with 64-bit time_t and calls __ioctl_time64
 * rather than ioctl, so both entry points are interposed.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

enum {
    HOST_LINES = TIOCM_DTR | TIOCM_RTS,
    DEVICE_LINES = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG,
};

/* Unix98 pty slaves have majors 136 to 143. */
static int is_pty_slave(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}

/* The mapped line words of the pty behind fd, or NULL. */
static volatile uint32_t* map_lines(int fd) {
    const char* dir = getenv("TARNWICK_MODEM_DIR");
    if (!dir || !is_pty_slave(fd)) return NULL;
    char link[64], target[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return NULL;
    target[n] = 0;
    const char* num = strrchr(target, '/');
    if (!num || strncmp(target, "/dev/pts/", 9) != 0) return NULL;
    char path[512];
    snprintf(path, sizeof path, "%s/pts%s", dir, num + 1);
    int lf = open(path, O_RDWR | O_CLOEXEC);
    if (lf < 0) return NULL;
    void* p = mmap(NULL, 2 * sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, lf, 0);
    close(lf);
    return p == MAP_FAILED ? NULL : (volatile uint32_t*)p;
}

/* 1 when the request was answered here (result in *rc), 0 to pass it on. */
static int answer(int fd, unsigned long request, int* arg, int* rc) {
    if (request != TIOCMGET && request != TIOCMBIS && request != TIOCMBIC && request != TIOCMSET)
        return 0;
    volatile uint32_t* lines = map_lines(fd);
    if (!lines) return 0;
    if (!arg) {
        *rc = -1;
        errno = EFAULT;
    } else {
        uint32_t bits = (uint32_t)*arg & HOST_LINES;
        switch (request) {
        case TIOCMGET:
            *arg = (int)((__atomic_load_n(&lines[0], __ATOMIC_SEQ_CST) & HOST_LINES) |
                         (__atomic_load_n(&lines[1], __ATOMIC_SEQ_CST) & DEVICE_LINES));
            break;
        case TIOCMBIS: __atomic_fetch_or(&lines[0], bits, __ATOMIC_SEQ_CST); break;
        case TIOCMBIC: __atomic_fetch_and(&lines[0], ~bits, __ATOMIC_SEQ_CST); break;
        case TIOCMSET: __atomic_store_n(&lines[0], bits, __ATOMIC_SEQ_CST); break;
        }
        *rc = 0;
    }
    munmap((void*)lines, 2 * sizeof(uint32_t));
    return 1;
}

static int forward(const char* name, ioctl_fn* cache, int fd, unsigned long request, void* arg) {
    if (!*cache) *cache = (ioctl_fn)dlsym(RTLD_NEXT, name);
    if (!*cache) {
        errno = ENOSYS;
        return -1;
    }
    return (*cache)(fd, request, arg);
}

int ioctl(int fd, unsigned long request, ...) {
    static ioctl_fn real;
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    int rc;
    if (answer(fd, request, (int*)arg, &rc)) return rc;
    return forward("ioctl", &real, fd, request, arg);
}

int __ioctl_time64(int fd, unsigned long request, ...) {
    static ioctl_fn real;
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    int rc;
    if (answer(fd, request, (int*)arg, &rc)) return rc;
    return forward("__ioctl_time64", &real, fd, request, arg);
}
