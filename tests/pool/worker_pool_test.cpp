// The worker pool through its own interface: jobs spread over the workers,
// a worker killed in the middle of a job, a job past its deadline, a model
// that does not load, and the image's own failures passed through.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "worker_pool.h"

namespace fs = std::filesystem;
using bgrm_cli::job_failure;
using bgrm_cli::pool_outcome;
using bgrm_cli::pool_result;

namespace {

std::string probe(const std::string &name) { return fixtures::model(name); }

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("bgrm-pool-test-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // count small PNGs; returns their paths.
    std::vector<std::string> inputs(int count) {
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i) {
            const std::string file = (dir_ / ("in" + std::to_string(i) + ".png")).string();
            const int width = 16 + i;
            fixtures::write_png(file, width, 12, 3, fixtures::gradient(width, 12, 3));
            paths.push_back(file);
        }
        return paths;
    }

    std::string output(std::size_t i) const { return (dir_ / ("out" + std::to_string(i) + ".png")).string(); }

    std::vector<pool_result> run_all(bgrm_cli::worker_pool &pool, const std::vector<std::string> &in) {
        std::vector<bgrm_cli::job_ticket> tickets;
        for (std::size_t i = 0; i < in.size(); ++i) tickets.push_back(pool.submit({in[i], output(i), {}}));
        std::vector<pool_result> results;
        for (auto &ticket : tickets) results.push_back(pool.wait(ticket));
        return results;
    }

    fs::path dir_;
};

bgrm_cli::pool_settings settings(const std::string &model, unsigned workers) {
    bgrm_cli::pool_settings s;
    s.model = probe(model);
    s.workers = workers;
    return s;
}

// The worker processes: this process's children.
std::vector<pid_t> children() {
    std::vector<pid_t> pids;
    for (const auto &task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (pid_t pid; in >> pid;) pids.push_back(pid);
    }
    return pids;
}

bool wait_for(const std::function<bool()> &condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(PoolTest, jobs_spread_over_every_worker_and_each_gets_its_own_result) {
    bgrm_cli::worker_pool pool(settings("slow.onnx", 3));
    ASSERT_EQ(pool.start(), "");
    EXPECT_EQ(pool.status().alive, 3u);
    const std::vector<std::string> in = inputs(9);

    const std::vector<pool_result> results = run_all(pool, in);

    std::set<int> workers;
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_TRUE(results[i].ok()) << i << ": " << results[i].failure_text();
        workers.insert(results[i].worker_pid);
        // Each output belongs to its own input: widths differ.
        EXPECT_EQ(fixtures::read_image(output(i)).width, 16 + int(i)) << output(i);
    }
    EXPECT_EQ(workers.size(), 3u);
    EXPECT_EQ(pool.status().restarts, 0u);
}

TEST_F(PoolTest, a_worker_killed_mid_job_fails_that_job_only_and_is_replaced) {
    bgrm_cli::worker_pool pool(settings("slow.onnx", 2));
    ASSERT_EQ(pool.start(), "");
    const std::vector<std::string> in = inputs(6);
    std::vector<bgrm_cli::job_ticket> tickets;
    for (std::size_t i = 0; i < in.size(); ++i) tickets.push_back(pool.submit({in[i], output(i), {}}));

    // Both workers have a job; the slow model keeps them at it well past
    // the moment the job is handed over.
    ASSERT_TRUE(wait_for([&] { return pool.status().running == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<pid_t> workers = children();
    ASSERT_EQ(workers.size(), 2u);
    ASSERT_EQ(kill(workers[0], SIGKILL), 0);

    int died = 0;
    for (std::size_t i = 0; i < tickets.size(); ++i) {
        const pool_result result = pool.wait(tickets[i]);
        if (result.outcome == pool_outcome::worker_died) {
            ++died;
            EXPECT_EQ(result.worker_pid, workers[0]);
            EXPECT_NE(result.failure_text().find("killed by signal 9"), std::string::npos) << result.failure_text();
            EXPECT_FALSE(fs::exists(output(i)));
        } else {
            EXPECT_TRUE(result.ok()) << i << ": " << result.failure_text();
            EXPECT_TRUE(fs::exists(output(i)));
        }
    }
    EXPECT_EQ(died, 1);
    const bgrm_cli::pool_status status = pool.status();
    EXPECT_EQ(status.restarts, 1u);
    EXPECT_EQ(status.alive, 2u);
    EXPECT_EQ(status.waiting + status.running, 0u);
    // The library's temporary file beside the output, if the kill left one,
    // is the caller's to remove; nothing else is left.
    for (const auto &entry : fs::directory_iterator(dir_)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.rfind("in", 0) == 0 || name.rfind("out", 0) == 0 || name.rfind(".out", 0) == 0) << name;
    }
}

TEST_F(PoolTest, a_job_past_its_deadline_times_out_and_its_worker_is_replaced) {
    bgrm_cli::worker_pool pool(settings("slow.onnx", 1));
    ASSERT_EQ(pool.start(), "");
    const std::vector<std::string> in = inputs(2);

    auto late = pool.submit({in[0], output(0), {}, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)});
    const pool_result timed_out = pool.wait(late);
    EXPECT_EQ(timed_out.outcome, pool_outcome::timed_out) << timed_out.failure_text();

    auto next = pool.submit({in[1], output(1), {}});
    const pool_result after = pool.wait(next);
    EXPECT_TRUE(after.ok()) << after.failure_text();
    EXPECT_EQ(pool.status().restarts, 1u);
}

TEST_F(PoolTest, cancel_waiting_withdraws_the_jobs_no_worker_took) {
    bgrm_cli::worker_pool pool(settings("slow.onnx", 1));
    ASSERT_EQ(pool.start(), "");
    const std::vector<std::string> in = inputs(4);
    std::vector<bgrm_cli::job_ticket> tickets;
    for (std::size_t i = 0; i < in.size(); ++i) tickets.push_back(pool.submit({in[i], output(i), {}}));
    ASSERT_TRUE(wait_for([&] { return pool.status().running == 1; }));

    EXPECT_EQ(pool.cancel_waiting(), 3u);

    EXPECT_TRUE(pool.wait(tickets[0]).ok());
    for (std::size_t i = 1; i < tickets.size(); ++i) {
        EXPECT_EQ(pool.wait(tickets[i]).outcome, pool_outcome::cancelled);
        EXPECT_FALSE(fs::exists(output(i)));
    }
}

TEST_F(PoolTest, the_images_own_failures_come_back_as_the_worker_found_them) {
    bgrm_cli::worker_pool pool(settings("red_plane.onnx", 2));
    ASSERT_EQ(pool.start(), "");
    const std::string text = (dir_ / "notes.png").string();
    std::ofstream(text) << "just some words, not a picture\n";
    const std::string missing = (dir_ / "missing.png").string();

    const std::vector<pool_result> results = run_all(pool, {text, missing});

    ASSERT_EQ(results[0].outcome, pool_outcome::finished);
    EXPECT_EQ(results[0].job.failure, job_failure::not_an_image) << results[0].job.reason;
    ASSERT_EQ(results[1].outcome, pool_outcome::finished);
    EXPECT_EQ(results[1].job.failure, job_failure::input_missing) << results[1].job.reason;
    EXPECT_EQ(pool.status().restarts, 0u);
}

TEST_F(PoolTest, a_model_that_does_not_load_stops_the_start_with_the_librarys_reason) {
    const std::string garbage = (dir_ / "garbage.onnx").string();
    std::ofstream(garbage) << "not a model";
    bgrm_cli::pool_settings s = settings("", 2);
    s.model = garbage;
    bgrm_cli::worker_pool pool(s);

    const std::string reason = pool.start();

    EXPECT_NE(reason, "");
    EXPECT_EQ(pool.status().alive, 0u);
}

}  // namespace
