// SPDX-License-Identifier: MIT
// The prepared-model cache: an entry is made once, found again without work,
// made anew for a changed recipe or source, never left half-made, shared by
// two processes that take turns, and replaced by a private directory when the
// cache cannot be written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "content_hash.h"
#include "fixtures.h"
#include "prepared_models.h"

using namespace bgrm_tool;
namespace fs = std::filesystem;

namespace {

// Exercises prepare_model against a cache in a fresh directory, to which cache_home points
// XDG_CACHE_HOME. Some tests call it repeatedly in this process and compare the paths and the
// reused flag. Others fork children, which inherit the variable and report through event_pipe, so
// the test knows that a child waits for the lock or has begun adapting before it unlocks or kills.
// Each test declares temp_dir before cache_home, so the variable is restored before the directory
// goes.
std::string recipe_model(const std::string &name) { return std::string(BGRM_TEST_MODELS) + "/recipes/" + name; }

// XDG_CACHE_HOME set for the test's lifetime, then as it was.
class cache_home {
public:
    explicit cache_home(const std::string &path) {
        const char *old = std::getenv("XDG_CACHE_HOME");
        // Unset and set to nothing are different states, so had_ records which it was. The old
        // value is copied before setenv, which may invalidate the pointer from getenv.
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("XDG_CACHE_HOME", path.c_str(), 1);
    }
    ~cache_home() {
        if (had_)
            setenv("XDG_CACHE_HOME", old_.c_str(), 1);
        else
            unsetenv("XDG_CACHE_HOME");
    }
    cache_home(const cache_home &) = delete;
    cache_home &operator=(const cache_home &) = delete;

private:
    bool had_ = false;
    std::string old_;
};

// The base request that the tests vary one field at a time. The model takes images of any size, so
// the recipe has to name a side. The source's digest is left unset; the entry is then expected to
// hold the digest of the file itself.
prepare_request dynamic_model_request(int side = 512) {
    prepare_request request;
    request.source_path = recipe_model("recipe_dynamic.onnx");
    request.recipe.name = "dynamic";
    request.recipe.side = side;
    request.recipe.norm = *named_normalisation("0-to-1");
    return request;
}

// What a directory holds, by name.
std::vector<std::string> listing(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error code makes a missing directory give an empty list instead of an exception.
    // Directory order is unspecified, hence the sort.
    for (const auto &entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PreparedModels, AnEntryIsMadeOnceAndFoundAgainWithoutWork) {
    fixtures::temp_dir dir;
    const cache_home home(dir.str());
    const prepared_model first = prepare_model(dynamic_model_request());
    ASSERT_EQ(first.error, "");
    EXPECT_FALSE(first.reused);
    const std::string entry = fs::path(first.path).parent_path().string();
    // rfind from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(entry.rfind(dir.path("tavrimel-bgrm/prepared/dynamic-"), 0), 0u) << entry;
    std::string error;
    EXPECT_EQ(fixtures::read_file(entry + "/source.sha256"),
              file_sha256(recipe_model("recipe_dynamic.onnx"), error) + "\n");
    const std::optional<recipe_parse> stored = read_recipe_file(entry + "/recipe.json");
    ASSERT_TRUE(stored && stored->errors.empty());
    // The recipes are compared by their key, which leaves out fields that do not change the
    // adaptation, such as the licence.
    EXPECT_EQ(adaptation_key(stored->recipe), adaptation_key(dynamic_model_request().recipe));

    // An unchanged modification time shows that the second call did not write the model again,
    // which the reused flag by itself only claims.
    const auto made = fs::last_write_time(first.path);
    const prepared_model again = prepare_model(dynamic_model_request());
    EXPECT_EQ(again.error, "");
    EXPECT_TRUE(again.reused);
    EXPECT_EQ(again.path, first.path);
    EXPECT_EQ(fs::last_write_time(first.path), made);
}

TEST(PreparedModels, AChangedRecipeOrSourceMakesANewEntry) {
    fixtures::temp_dir dir;
    const cache_home home(dir.str());
    const prepared_model first = prepare_model(dynamic_model_request(512));
    const prepared_model other_side = prepare_model(dynamic_model_request(640));
    prepare_request other_source = dynamic_model_request(512);
    // The request's digest, not its path, tells sources apart: the same file under another digest
    // must get an entry of its own.
    other_source.source_sha256 = std::string(64, 'a');  // as the hub would name another file
    const prepared_model other_file = prepare_model(other_source);
    // A licence is not part of the adaptation.
    prepare_request relicensed = dynamic_model_request(512);
    relicensed.recipe.licence = "MIT";
    const prepared_model same = prepare_model(relicensed);
    // All four must have succeeded before their paths are compared, since a refused model has an
    // empty path, which would pass as a different one.
    for (const prepared_model *p : {&first, &other_side, &other_file, &same}) ASSERT_EQ(p->error, "");
    EXPECT_FALSE(other_side.reused);
    EXPECT_FALSE(other_file.reused);
    EXPECT_NE(other_side.path, first.path);
    EXPECT_NE(other_file.path, first.path);
    EXPECT_TRUE(same.reused);
    EXPECT_EQ(same.path, first.path);
}

TEST(PreparedModels, ARecipeNameThatIsNoFileNameStaysInsideTheCache) {
    fixtures::temp_dir dir;
    const cache_home home(dir.str());
    prepare_request request = dynamic_model_request();
    // The recipe's name normally begins the entry's directory name, as in dynamic- above. This one
    // would climb out of the cache, so the entry must begin with model- instead.
    request.recipe.name = "../../escape";
    const prepared_model prepared = prepare_model(request);
    ASSERT_EQ(prepared.error, "");
    EXPECT_EQ(prepared.path.rfind(dir.path("tavrimel-bgrm/prepared/model-"), 0), 0u) << prepared.path;
}

TEST(PreparedModels, ARefusedModelLeavesNothingInTheCache) {
    fixtures::temp_dir dir;
    const cache_home home(dir.str());
    prepare_request wrong = dynamic_model_request();
    // Only the normalisation differs from the requests that succeed, so the refusal can be put
    // down to it.
    wrong.recipe.norm = *named_normalisation("minus-1-to-1");
    const prepared_model refused = prepare_model(wrong);
    EXPECT_NE(refused.error.find("the self-check refuses"), std::string::npos) << refused.error;
    EXPECT_EQ(refused.path, "");
    // Only the lock, which is no entry; the next try adapts again.
    for (const std::string &name : listing(dir.path("tavrimel-bgrm/prepared")))
        EXPECT_EQ(name.substr(name.size() - 5), ".lock") << name;
}

// A pipe whose read end the parent keeps; children write one line per event.
struct event_pipe {
    int fds[2] = {-1, -1};
    event_pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~event_pipe() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    // The line goes out in a single write: a pipe keeps writes of up to PIPE_BUF bytes whole, so
    // lines from two children cannot mix.
    void say(const std::string &line) const {
        const std::string text = line + "\n";
        EXPECT_EQ(write(fds[1], text.data(), text.size()), ssize_t(text.size()));
    }
    // Blocks until a whole line has come.
    std::string next_line() {
        // Reading byte by byte takes nothing beyond the newline, so a second line already in the
        // pipe waits for the next call.
        std::string line;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
};

// Runs body in a child that exits with its result; the child never returns here.
template <typename Body>
pid_t in_child(Body body) {
    const pid_t pid = fork();
    // _exit keeps the child from running the rest of the test program and the destructors of the
    // test's locals; otherwise it would delete the temp_dir the parent still uses.
    if (pid == 0) _exit(body());
    return pid;
}

// Death by a signal is given as 128 plus its number, as shells do: SIGKILL is 9 and gives 137.
int exit_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(PreparedModels, TwoProcessesPreparingOneModelTakeTurnsAndOneAdaptsIt) {
    fixtures::temp_dir dir;
    const cache_home home(dir.str());
    std::string error;
    // The entry's path depends on the recipe and the source's digest, so both must equal what the
    // children will use, or the test would hold a lock nobody waits for.
    const std::string entry =
        prepared_entry(dynamic_model_request().recipe, file_sha256(recipe_model("recipe_dynamic.onnx"), error));
    // Only the parent directory is made, so that the lock file can be created in it; the entry
    // itself is left for a child to make.
    fs::create_directories(fs::path(entry).parent_path());
    // The test holds the lock until both children are waiting for it.
    const int lock = open((entry + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    event_pipe events;
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i)
        children.push_back(in_child([&] {
            prepare_request request = dynamic_model_request();
            request.log = [&](const std::string &line) {
                if (line.rfind("waiting", 0) == 0) events.say("waiting");
            };
            const prepared_model prepared = prepare_model(request);
            events.say(prepared.error.empty() ? (prepared.reused ? "reused " : "made ") + prepared.path
                                              : "failed " + prepared.error);
            return 0;
        }));
    // One line from each child. Unlocking after the first could let one child finish before the
    // other had reached the lock.
    EXPECT_EQ(events.next_line(), "waiting");
    EXPECT_EQ(events.next_line(), "waiting");
    // The explicit unlock is needed: the children inherited this descriptor through fork and share
    // its lock, so closing it here alone would leave the lock held.
    flock(lock, LOCK_UN);
    close(lock);
    const std::vector<std::string> results = {events.next_line(), events.next_line()};
    for (pid_t child : children) EXPECT_EQ(exit_status(child), 0);
    const std::string model = entry + "/model.onnx";
    // Either child may win, so the results are counted and not compared in order. Both must name
    // the same path, one as made and one as reused.
    EXPECT_EQ(std::count(results.begin(), results.end(), "made " + model), 1) << results[0] << "; " << results[1];
    EXPECT_EQ(std::count(results.begin(), results.end(), "reused " + model), 1) << results[0] << "; " << results[1];
}

TEST(PreparedModels, APreparationKilledMidwayLeavesNoEntry) {
    fixtures::temp_dir dir;
    const cache_home home(dir.str());
    event_pipe events;
    const pid_t child = in_child([&] {
        prepare_request request = dynamic_model_request();
        // Held at the start of the adaptation, in its temporary directory.
        request.log = [&](const std::string &line) {
            if (line.rfind("adapting", 0) != 0) return;
            events.say("adapting");
            // The callback never returns, which holds the adaptation at this point; the loop is
            // there because pause returns after a handled signal.
            for (;;) pause();
        };
        prepare_model(request);
        return 0;
    });
    ASSERT_EQ(events.next_line(), "adapting");
    // SIGKILL cannot be caught, so the child gets no chance to clean up after itself.
    kill(child, SIGKILL);
    EXPECT_EQ(exit_status(child), 128 + SIGKILL);
    // The listing has to be taken before the next prepare_model, which clears the leftover away.
    const std::vector<std::string> left = listing(dir.path("tavrimel-bgrm/prepared"));
    const prepared_model after = prepare_model(dynamic_model_request());
    ASSERT_EQ(after.error, "");
    EXPECT_FALSE(after.reused) << "the killed run's directory was taken for an entry";
    // The killed run left its temporary directory and the lock; the next run
    // removed the directory.
    EXPECT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
    std::vector<std::string> now = listing(dir.path("tavrimel-bgrm/prepared"));
    // A leading dot is taken as the mark of a temporary directory; the finished entry and the lock
    // have none.
    for (const std::string &name : now) EXPECT_NE(name[0], '.') << name;
}

TEST(PreparedModels, AnUnwritableCacheAdaptsIntoAPrivateDirectoryForTheRun) {
    fixtures::temp_dir dir;
    // A file where the cache's directory would be: root's permissions cannot
    // get past that.
    fixtures::write_file(dir.path("cache"), "not a directory");
    const cache_home home(dir.path("cache"));
    // The path is copied out of the inner scope because the private directory lives only as long
    // as the prepared_model: it must exist inside the braces and be gone after them.
    std::string directory;
    {
        const prepared_model prepared = prepare_model(dynamic_model_request());
        ASSERT_EQ(prepared.error, "");
        EXPECT_NE(prepared.note.find("the model cache " + dir.path("cache") + "/tavrimel-bgrm/prepared cannot be made"),
                  std::string::npos)
            << prepared.note;
        EXPECT_NE(prepared.note.find("for this run only"), std::string::npos) << prepared.note;
        ASSERT_TRUE(fixtures::file_exists(prepared.path));
        directory = fs::path(prepared.path).parent_path().string();
    }
    EXPECT_FALSE(fs::exists(directory)) << "the private directory outlived its result";
}

}  // namespace
