// SPDX-License-Identifier: MIT
#include "interruption.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace bgrm_tool {

namespace {

// Everything the handler reads lives in fixed storage, so that it needs
// nothing but system calls.
constexpr int k_slots = 8;
// The tool's temporary trees are a few levels deep (a pool's directory, a
// worker's, a job's, its files); nothing deeper is removed.
constexpr int k_deepest_removed = 4;
struct cleanup_slot {
    std::atomic<bool> used{false};
    char path[PATH_MAX];
};
cleanup_slot g_slots[k_slots];

std::atomic<int> g_signal{0};
std::atomic<bool> g_notice_ready{false};
int g_notice_fd = -1;
char g_notice[256];
std::size_t g_notice_length = 0;

// The entries of an open directory through getdents64, which, unlike
// readdir, is a plain system call and so safe in a signal handler.
struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

void remove_tree_below(int parent, const char *name, int depth) {
    if (unlinkat(parent, name, 0) == 0 || depth > k_deepest_removed) return;
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    alignas(linux_dirent64) char buffer[4096];
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const linux_dirent64 *>(buffer + at);
            at += entry->d_reclen;
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            remove_tree_below(fd, entry->d_name, depth + 1);
        }
    }
    close(fd);
    unlinkat(parent, name, AT_REMOVEDIR);
}

void stop_at_once(int signal) {
    for (cleanup_slot &slot : g_slots)
        if (slot.used.load()) remove_tree_below(AT_FDCWD, slot.path, 0);
    if (g_notice_ready.load() && g_notice_fd >= 0) {
        const ssize_t ignored = write(g_notice_fd, g_notice, g_notice_length);
        (void)ignored;
    }
    _exit(interrupted_exit_status(signal));
}

void on_signal(int signal) {
    int none = 0;
    if (!g_signal.compare_exchange_strong(none, signal)) stop_at_once(signal);
}

}  // namespace

void remove_tree_at(int parent, const char *name) { remove_tree_below(parent, name, 0); }

void install_interruption_handlers() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int interruption_signal() { return g_signal.load(); }

int interrupted_exit_status(int signal) { return 128 + signal; }

void set_hard_stop_notice(int fd, const std::string &text) {
    g_notice_ready.store(false);
    g_notice_fd = fd;
    g_notice_length = text.copy(g_notice, sizeof g_notice);
    g_notice_ready.store(!text.empty());
}

void hard_stop_cleanup::hold(const std::string &path) {
    release();
    if (path.size() >= PATH_MAX) return;
    for (int i = 0; i < k_slots; ++i) {
        cleanup_slot &slot = g_slots[i];
        if (slot.used.load()) continue;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.used.store(true);
        slot_ = i;
        return;
    }
}

void hard_stop_cleanup::release() {
    if (slot_ < 0) return;
    g_slots[slot_].used.store(false);
    slot_ = -1;
}

}  // namespace bgrm_tool
