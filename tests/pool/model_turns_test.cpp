// SPDX-License-Identifier: MIT
// A worker's model run waits for its turn: while another holds the turn, the
// library's call waits inside the runtime's Run and finishes once the turn is
// given back; a holder that dies hands the turn on; a run kept waiting too
// long goes ahead without it. A program of its own, as the turns change the
// process for good.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "bgrm.h"
#include "fixtures.h"
#include "model_turns.h"

namespace {

using namespace std::chrono_literals;

// The turn as the pool's other workers see it.
class other_worker {
public:
    explicit other_worker(int turn_file)
        : turn_(static_cast<pthread_mutex_t *>(
              mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, turn_file, 0))) {}
    ~other_worker() {
        if (holding_) pthread_mutex_unlock(turn_);
        if (turn_ != MAP_FAILED) munmap(turn_, sizeof(pthread_mutex_t));
    }
    other_worker(const other_worker &) = delete;
    other_worker &operator=(const other_worker &) = delete;
    bool mapped() const { return turn_ != MAP_FAILED; }
    bool take() { return holding_ = pthread_mutex_lock(turn_) == 0; }
    void give_back() {
        if (holding_) pthread_mutex_unlock(turn_);
        holding_ = false;
    }
    // A worker that takes the turn and dies with it.
    bool take_and_die() {
        const pid_t child = fork();
        if (child == 0) _exit(pthread_mutex_lock(turn_) == 0 ? 0 : 1);
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pthread_mutex_t *turn_;
    bool holding_ = false;
};

class ModelTurns : public ::testing::Test {
protected:
    // This process as a worker of a new pool, the model loaded after.
    void start(std::chrono::milliseconds longest_wait) {
        turn_file_ = bgrm_tool::make_turn_file();
        ASSERT_GE(turn_file_, 0);
        ASSERT_TRUE(bgrm_tool::take_model_turns(dup(turn_file_), longest_wait));
        fixtures::write_png(dir_.path("in.png"), 24, 16, 3, fixtures::gradient(24, 16, 3));
        ASSERT_EQ(bgrm_init(fixtures::model("red_plane.onnx").c_str()), 0) << bgrm_get_error();
    }
    void TearDown() override {
        bgrm_shutdown();
        if (turn_file_ >= 0) close(turn_file_);
    }
    std::future<int> process_in_background(const std::string &output) {
        return std::async(std::launch::async,
                          [this, output] { return bgrm_process(dir_.path("in.png").c_str(), dir_.path(output).c_str()); });
    }
    int process(const std::string &output) { return bgrm_process(dir_.path("in.png").c_str(), dir_.path(output).c_str()); }

    int turn_file_ = -1;
    fixtures::temp_dir dir_;
};

TEST_F(ModelTurns, a_run_waits_while_another_holds_the_turn_and_goes_on_when_it_is_given_back) {
    start(24h);
    other_worker other(turn_file_);
    ASSERT_TRUE(other.mapped());
    ASSERT_TRUE(other.take());
    const bgrm_tool::turn_counts before = bgrm_tool::model_turn_counts();
    auto call = process_in_background("out.png");
    // Either the call comes to wait for its turn, or it never asked for one.
    bool waited = false;
    while (!waited && call.wait_for(10ms) != std::future_status::ready)
        waited = bgrm_tool::model_turn_counts().waiting == 1;
    EXPECT_TRUE(waited) << "the run did not wait for its turn";
    EXPECT_EQ(bgrm_tool::model_turn_counts().in_turn, before.in_turn);
    other.give_back();
    EXPECT_EQ(call.get(), 0) << bgrm_get_error();
    EXPECT_EQ(bgrm_tool::model_turn_counts().in_turn, before.in_turn + 1);
    EXPECT_TRUE(fixtures::file_exists(dir_.path("out.png")));

    // A free turn is taken at once, and the result is the same.
    EXPECT_EQ(process("again.png"), 0) << bgrm_get_error();
    EXPECT_EQ(bgrm_tool::model_turn_counts().in_turn, before.in_turn + 2);
    EXPECT_EQ(fixtures::read_file(dir_.path("again.png")), fixtures::read_file(dir_.path("out.png")));
}

TEST_F(ModelTurns, a_worker_that_dies_holding_the_turn_hands_it_on) {
    start(24h);
    other_worker other(turn_file_);
    ASSERT_TRUE(other.mapped());
    ASSERT_TRUE(other.take_and_die());
    const bgrm_tool::turn_counts before = bgrm_tool::model_turn_counts();
    EXPECT_EQ(process("out.png"), 0) << bgrm_get_error();
    EXPECT_EQ(bgrm_tool::model_turn_counts().in_turn, before.in_turn + 1);
    EXPECT_EQ(process("again.png"), 0) << bgrm_get_error();
    EXPECT_EQ(bgrm_tool::model_turn_counts().in_turn, before.in_turn + 2);
}

TEST_F(ModelTurns, a_run_kept_waiting_too_long_goes_ahead_without_its_turn) {
    start(1ms);
    other_worker other(turn_file_);
    ASSERT_TRUE(other.mapped());
    ASSERT_TRUE(other.take());
    const bgrm_tool::turn_counts before = bgrm_tool::model_turn_counts();
    EXPECT_EQ(process("out.png"), 0) << bgrm_get_error();
    EXPECT_EQ(bgrm_tool::model_turn_counts().out_of_turn, before.out_of_turn + 1);
    EXPECT_EQ(bgrm_tool::model_turn_counts().in_turn, before.in_turn);
    EXPECT_TRUE(fixtures::file_exists(dir_.path("out.png")));
}

}  // namespace
