// SPDX-License-Identifier: MIT
#include "prepared_models.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "content_hash.h"
#include "default_model.h"
#include "interruption.h"
#include "job_directory.h"
#include "owned_fd.h"

namespace fs = std::filesystem;

namespace bgrm_tool {

namespace {

// Raised whenever the adapter's output changes for the same recipe and
// source, so that entries made by an older adapter are not reused.
const char k_adapter_version[] = "tavrimel-bgrm adapter 1";
// prepare_model cuts this many characters off the end of an entry's path to get its key back, so
// the key has to stay the last part of that path.
constexpr std::size_t k_key_digits = 16;

const char k_model_file[] = "model.onnx";
const char k_recipe_file[] = "recipe.json";
const char k_source_file[] = "source.sha256";

// It reads errno as it stands, so it belongs right after the call that failed, before another one
// can change it.
std::string errno_text() { return std::strerror(errno); }

// A directory removed with what it holds when this goes, unless kept.
class temporary_tree {
public:
    // cleanup_ is built from path_, which works because path_ is the member declared first;
    // swapping the two declarations would hand it an unbuilt string.
    explicit temporary_tree(std::string path) : path_(std::move(path)), cleanup_(path_) {}
    ~temporary_tree() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    temporary_tree(const temporary_tree &) = delete;
    temporary_tree &operator=(const temporary_tree &) = delete;
    const std::string &path() const { return path_; }
    // For a directory that has been renamed to its lasting place: with path_ empty the destructor
    // removes nothing.
    void keep() {
        cleanup_.release();
        path_.clear();
    }

private:
    std::string path_;
    hard_stop_cleanup cleanup_;
};

bool write_text_file(const std::string &path, const std::string &text, std::string &error) {
    owned_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::size_t done = 0;
    while (fd.get() >= 0 && done < text.size()) {
        const ssize_t wrote = ::write(fd.get(), text.data() + done, text.size() - done);
        if (wrote <= 0) break;
        // write may take fewer bytes than it was given, so the next round goes on from done until
        // the whole text is out.
        done += std::size_t(wrote);
    }
    // fsync is reached only once all bytes are written. It has to succeed too, so that a rename
    // made afterwards never shows a name whose contents are not yet on disk.
    if (fd.get() < 0 || done < text.size() || ::fsync(fd.get()) != 0) {
        error = "cannot write " + path + ": " + errno_text();
        return false;
    }
    return true;
}

// The adapter wrote this file through a handle of its own, so it is opened again just for the
// fsync, which flushes the file's data whichever descriptor wrote it.
bool sync_file(const std::string &path, std::string &error) {
    owned_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        error = "cannot write " + path + ": " + errno_text();
        return false;
    }
    return true;
}

void say(const prepare_request &request, const std::string &line) {
    if (request.log) request.log(line);
}

// Adapts into directory/model.onnx and self-checks it; fills result's
// adaptation and check; false with result.error set.
bool adapt_into(const std::string &source, const model_recipe &recipe, const std::string &model_path,
                prepared_model &result) {
    const adaptation_result adapted = adapt_model(source, recipe, model_path);
    // The report is copied before the error is looked at, so a refused model still carries what
    // the adapter filled in.
    result.adaptation = adapted.report;
    if (!adapted.error.empty()) {
        result.error = "cannot adapt " + source + ": " + adapted.error;
        return false;
    }
    result.check = self_check_model(model_path, recipe.picture);
    if (!result.check.error.empty()) {
        result.error = "the self-check refuses " + source + " adapted by " +
                       (recipe.name.empty() ? std::string("its recipe") : "the recipe " + recipe.name) + ": " +
                       result.check.error;
        return false;
    }
    return true;
}

// The private, run-long place of a model the cache cannot hold.
prepared_model prepare_privately(const prepare_request &request, const std::string &why) {
    prepared_model result;
    const std::string directory = make_private_directory(temporary_root(), "bgrm-prepared");
    if (directory.empty()) {
        result.error = why + "; nor can a temporary directory be made in " + temporary_root() + ": " + errno_text();
        return result;
    }
    // The tree owns the directory from before the adaptation starts, so a failure below removes it
    // on return.
    auto tree = std::make_shared<temporary_tree>(directory);
    result.note = why + "; the model is adapted into " + directory + " for this run only";
    say(request, result.note);
    if (!adapt_into(request.source_path, request.recipe, directory + "/" + k_model_file, result)) return result;
    result.path = directory + "/" + k_model_file;
    // This shared_ptr points at the path but shares ownership of the whole tree. When its last
    // copy goes, the tree is destroyed and the directory is removed with the model in it.
    result.private_directory = std::shared_ptr<const std::string>(tree, &tree->path());
    return result;
}

// The caller must hold the entry's lock, or this could delete the directory another process is
// working in. rfind with position 0 matches only names that start with prefix. A root that cannot
// be opened yields no entries instead of an exception.
void remove_unfinished(const std::string &root, const std::string &prefix) {
    std::error_code ec;
    for (const fs::directory_entry &entry : fs::directory_iterator(root, ec)) {
        if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

// A recipe made in code may carry any name; only a plain one names a directory.
std::string entry_name(const model_recipe &recipe) {
    return is_plain_recipe_name(recipe.name) ? recipe.name : "model";
}

// The model file alone is proof enough, because an entry's directory gets its final name only
// after the model passed the self-check and all three files were written.
bool is_entry(const std::string &directory) {
    std::error_code ec;
    return fs::is_regular_file(directory + "/" + k_model_file, ec);
}

}  // namespace

std::string prepared_cache_directory() {
    const std::string cache = cache_home();
    return cache.empty() ? "" : cache + "/tavrimel-bgrm/prepared";
}

std::string prepared_key(const model_recipe &recipe, const std::string &source_sha256) {
    // The line breaks keep the three parts apart, so that text moving from the end of one to the
    // start of the next cannot give the same hash input.
    return text_sha256(std::string(k_adapter_version) + "\n" + adaptation_key(recipe) + "\n" + source_sha256)
        .substr(0, k_key_digits);
}

std::string prepared_entry(const model_recipe &recipe, const std::string &source_sha256) {
    const std::string root = prepared_cache_directory();
    if (root.empty()) return "";
    return root + "/" + entry_name(recipe) + "-" + prepared_key(recipe, source_sha256);
}

// Looks for the entry without the lock, takes the lock, looks again and only then adapts. Trouble
// with the cache directory or its lock falls back to prepare_privately; a model that cannot be
// adapted or fails its check is an error at once, since another directory would not change that.
prepared_model prepare_model(const prepare_request &request) {
    prepared_model result;
    std::string sha256 = request.source_sha256;
    if (sha256.empty()) {
        sha256 = file_sha256(request.source_path, result.error);
        if (sha256.empty()) return result;
    }
    const std::string name = entry_name(request.recipe);
    const std::string root = prepared_cache_directory();
    if (root.empty()) return prepare_privately(request, "neither XDG_CACHE_HOME nor HOME is set");
    const std::string entry = prepared_entry(request.recipe, sha256);
    // The return above for an empty root means entry is not empty here and ends in the key, so the
    // subtraction cannot wrap.
    const std::string key = entry.substr(entry.size() - k_key_digits);
    // No lock is needed for this look: an entry appears by one rename, so it is either absent or
    // complete.
    if (is_entry(entry)) {
        result.path = entry + "/" + k_model_file;
        result.reused = true;
        return result;
    }

    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return prepare_privately(request, "the model cache " + root + " cannot be made: " + ec.message());
    // The lock lasts as long as this descriptor. O_CLOEXEC keeps a program started meanwhile from
    // inheriting it and holding the lock on. It is declared before tree, so on a failure the
    // temporary directory is removed while the lock is still held.
    owned_fd lock(::open((entry + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock.get() < 0)
        return prepare_privately(request, "the model cache " + root + " cannot be written: " + errno_text());
    // The first try does not block; it is there so that the waiting line is shown before the call
    // that may wait long. The blocking call is repeated when a signal interrupts it.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        say(request, "waiting for another process preparing " + name + " (" + entry + ")");
        while (::flock(lock.get(), LOCK_EX) != 0)
            if (errno != EINTR)
                return prepare_privately(request, "the lock " + entry + ".lock cannot be taken: " + errno_text());
    }
    // The process that held the lock may have made the entry while this one waited.
    if (is_entry(entry)) {
        result.path = entry + "/" + k_model_file;
        result.reused = true;
        return result;
    }
    // Under the lock no one else is making this entry: what a killed run left
    // of its making goes.
    remove_unfinished(root, "." + name + "-" + key + "-");
    // Made inside root so that the rename below stays within one file system, and with a leading
    // dot so that it cannot be taken for a finished entry.
    const std::string made = make_private_directory(root, "." + name + "-" + key);
    if (made.empty())
        return prepare_privately(request, "the model cache " + root + " cannot be written: " + errno_text());
    temporary_tree tree(made);
    ::chmod(made.c_str(), 0755);
    say(request, "adapting " + request.source_path + " by the recipe " + name);
    const std::string model_path = made + "/" + k_model_file;
    if (!adapt_into(request.source_path, request.recipe, model_path, result)) return result;
    std::string error;
    if (!sync_file(model_path, error) || !write_text_file(made + "/" + k_recipe_file, recipe_json(request.recipe), error) ||
        !write_text_file(made + "/" + k_source_file, sha256 + "\n", error)) {
        result.error = error;
        return result;
    }
    // Model, recipe and hash appear under the final name in one step, after all three have been
    // synced.
    if (::rename(made.c_str(), entry.c_str()) != 0) {
        result.error = "cannot store the prepared model in " + entry + ": " + errno_text();
        return result;
    }
    tree.keep();
    result.path = entry + "/" + k_model_file;
    return result;
}

prepared_model adapt_and_check(const std::string &source, const model_recipe &recipe, const std::string &target) {
    prepared_model result;
    const fs::path target_path(target);
    // A bare file name such as "out.onnx" has an empty parent path and stands for the current
    // directory. The temporary directory goes beside the target because rename cannot cross file
    // systems.
    const std::string directory = target_path.parent_path().empty() ? "." : target_path.parent_path().string();
    const std::string temporary = make_private_directory(directory, "." + target_path.filename().string());
    if (temporary.empty()) {
        result.error = "cannot write in " + directory + ": " + errno_text();
        return result;
    }
    temporary_tree tree(temporary);
    const std::string model_path = temporary + "/" + k_model_file;
    if (!adapt_into(source, recipe, model_path, result)) return result;
    std::string error;
    if (!sync_file(model_path, error)) {
        result.error = error;
        return result;
    }
    // Replaces an existing target in one step. Only the model moves out; tree is not kept, so the
    // emptied directory is removed on return.
    if (::rename(model_path.c_str(), target.c_str()) != 0) {
        result.error = "cannot write " + target + ": " + errno_text();
        return result;
    }
    result.path = target;
    return result;
}

}  // namespace bgrm_tool
