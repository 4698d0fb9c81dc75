// SPDX-License-Identifier: MIT
// Writing the output PNG: failed writes are reported, and a file already at
// the output path is replaced only by a complete new one.
#include <bgrm.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.h"

using fixtures::model;
using fixtures::read_file;
using fixtures::read_image;
using fixtures::stderr_capture;
using fixtures::temp_dir;

namespace {

// Runs whole bgrm_process calls and checks what they leave on disk: contents, permissions, links
// and leftover files. The fixture loads a model and writes an input image into a temporary
// directory before each test, and shuts the library down after it. Two tests fork: one child works
// under a file-size limit and reports by exit status, the other reads the far end of a pipe while
// the parent writes.
bool contains(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
    // readdir returns names in no fixed order; sorting lets tests compare with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

class OutputFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion in SetUp makes gtest skip the test body, so no test runs without a
        // loaded model.
        ASSERT_EQ(bgrm_init(model("red_plane.onnx").c_str()), 0) << bgrm_get_error();
        input_ = dir_.path("in.png");
        fixtures::write_png(input_, 640, 200, 3, fixtures::gradient(640, 200, 3));
    }
    void TearDown() override { bgrm_shutdown(); }

    temp_dir dir_;
    std::string input_;
};

TEST_F(OutputFile, DeviceThatRefusesEveryWriteIsAFailure) {
    stderr_capture err;
    // On Linux /dev/full can be opened, but writes to it fail as if the disk were full.
    EXPECT_EQ(bgrm_process(input_.c_str(), "/dev/full"), -1);
    EXPECT_STREQ(bgrm_get_error(), "Failed to write output: /dev/full");
    EXPECT_FALSE(contains(err.text(), "[bgrm] Output:"));
}

// A full file system, simulated by a file-size limit in a child process: the
// call fails and the user's existing file is left byte for byte as it was.
TEST_F(OutputFile, FullFileSystemLeavesTheExistingFileUntouched) {
    const std::string out = dir_.path("out.png");
    // The old file is longer than the 4096-byte limit set below, so it could not be written back
    // in full under that limit.
    const std::string old_contents(5000, 'x');
    fixtures::write_file(out, old_contents);
    const std::string log = dir_.path("child.log");

    // The limit cannot be raised again without privilege, so it is set in a child and the test
    // process keeps its own.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The default action of SIGXFSZ ends the process; when it is ignored, the write fails with
        // an error instead.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        FILE *log_file = freopen(log.c_str(), "w", stderr);
        const int code = bgrm_process(input_.c_str(), out.c_str());
        const bool message_ok = std::string(bgrm_get_error()) == "Failed to write output: " + out;
        // _exit does not flush stdio buffers, so the log is closed first.
        fclose(log_file);
        // The child reports by exit status, as a gtest failure recorded there would not reach the
        // parent. _exit also skips the exit handlers inherited from it.
        _exit(code == -1 && message_ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child did not see the write fail with the expected message";
    EXPECT_FALSE(contains(read_file(log), "[bgrm] Output:"));
    EXPECT_EQ(read_file(out), old_contents);
    EXPECT_EQ(entries(dir_.str()), (std::vector<std::string>{"child.log", "in.png", "out.png"}))
        << "temporary file left behind";
}

TEST_F(OutputFile, SuccessReplacesAnExistingFileAndKeepsItsPermissions) {
    const std::string out = dir_.path("out.png");
    fixtures::write_file(out, "old");
    // 0640 differs from the 0644 a new file gets under umask 022, so a kept mode can be told from
    // a default one.
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    ASSERT_EQ(bgrm_process(input_.c_str(), out.c_str()), 0) << bgrm_get_error();
    // The input has 3 channels, so 4 here shows that the result with alpha was written.
    EXPECT_EQ(read_image(out).channels, 4);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(dir_.str()), (std::vector<std::string>{"in.png", "out.png"}));
}

TEST_F(OutputFile, NewFileGetsTheUsualPermissions) {
    // The umask belongs to the whole process and is restored before any ASSERT can leave the test.
    // With 022, 0666 becomes 0644.
    const mode_t old_mask = umask(022);
    const std::string out = dir_.path("new.png");
    EXPECT_EQ(bgrm_process(input_.c_str(), out.c_str()), 0) << bgrm_get_error();
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(OutputFile, SymbolicLinkIsFollowedAndStaysALink) {
    // The target lies in another directory than the link, so the listing at the end shows whether
    // anything was left beside it.
    ASSERT_EQ(mkdir(dir_.path("real").c_str(), 0755), 0);
    const std::string target = dir_.path("real/target.png");
    const std::string link = dir_.path("link.png");
    fixtures::write_file(target, "old");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    ASSERT_EQ(bgrm_process(input_.c_str(), link.c_str()), 0) << bgrm_get_error();
    struct stat st;
    // lstat describes the link itself, whereas stat would follow it and report the target.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_image(target).width, 640);
    EXPECT_EQ(entries(dir_.path("real")), (std::vector<std::string>{"target.png"}));
}

TEST_F(OutputFile, FifoIsWrittenInPlace) {
    const std::string fifo = dir_.path("pipe.png");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing normally blocks until there is a reader, so a child has to read
    // while the parent writes.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string bytes = read_file(fifo);
        // Bytes 1 to 3 of the 8-byte PNG signature spell "PNG"; more than 8 bytes means that data
        // followed it.
        _exit(bytes.size() > 8 && bytes.compare(1, 3, "PNG") == 0 ? 0 : 1);
    }
    EXPECT_EQ(bgrm_process(input_.c_str(), fifo.c_str()), 0) << bgrm_get_error();
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader did not get a PNG";
}

}  // namespace
