// SPDX-License-Identifier: MIT
// Ctrl-C and SIGTERM. The first one asks the run to stop: the image in the
// library's hands is finished (its call cannot be cut short without leaving
// the library's own temporary file), then the run cleans up and ends. A
// second one stops at once: the handler removes the temporaries registered
// here, writes the notice set here and exits with 128 + the signal.
#ifndef BGRM_TOOLS_INTERRUPTION_H
#define BGRM_TOOLS_INTERRUPTION_H

#include <string>

namespace bgrm_tool {

// Installs the handlers for SIGINT and SIGTERM.
void install_interruption_handlers();

// The signal that asked the run to stop, or 0.
int interruption_signal();
inline bool interruption_requested() { return interruption_signal() != 0; }

// The exit status of a run stopped by signal: 128 + signal.
int interrupted_exit_status(int signal);

// What the handler writes to fd when it stops the run at once (replaced by
// each call; an empty text writes nothing).
void set_hard_stop_notice(int fd, const std::string &text);

// Removes name in the directory open as parent (AT_FDCWD: the working
// directory), and when it is a directory everything in it, a few levels
// deep, without following a symbolic link anywhere: a link is removed, not
// what it points to. Only system calls, so the handler can use it too.
void remove_tree_at(int parent, const char *name);

// A path that a hard stop removes: a file, or a directory with everything in
// it. Registered for the object's lifetime; a few can be held at once.
class hard_stop_cleanup {
public:
    hard_stop_cleanup() = default;
    explicit hard_stop_cleanup(const std::string &path) { hold(path); }
    ~hard_stop_cleanup() { release(); }
    hard_stop_cleanup(const hard_stop_cleanup &) = delete;
    hard_stop_cleanup &operator=(const hard_stop_cleanup &) = delete;

    void hold(const std::string &path);
    void release();

private:
    int slot_ = -1;
};

}  // namespace bgrm_tool

#endif
