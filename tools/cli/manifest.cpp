// SPDX-License-Identifier: MIT
#include "manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "complete_output.h"
#include "file_bytes.h"
#include "file_names.h"

namespace fs = std::filesystem;

namespace bgrm_tool {

namespace {

constexpr std::size_t k_fields = 7;

std::string escape_field(const std::string &text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string unescape_field(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    }
    return out;
}

std::vector<std::string> split_tabs(const std::string &line) {
    std::vector<std::string> fields(1);
    for (const char c : line) {
        if (c == '\t') fields.emplace_back();
        else fields.back() += c;
    }
    return fields;
}

bool parse_unsigned(const std::string &text, std::uint64_t &value) {
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + std::uint64_t(c - '0');
    }
    return true;
}

bool parse_signed(const std::string &text, std::int64_t &value) {
    std::uint64_t magnitude = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!parse_unsigned(negative ? text.substr(1) : text, magnitude)) return false;
    value = negative ? -std::int64_t(magnitude) : std::int64_t(magnitude);
    return true;
}

bool parse_line(const std::string &line, std::string &name, manifest_entry &entry) {
    const std::vector<std::string> fields = split_tabs(line);
    if (fields.size() != k_fields) return false;
    name = unescape_field(fields[0]);
    entry.input = unescape_field(fields[1]);
    entry.recipe = unescape_field(fields[4]);
    return !name.empty() && parse_unsigned(fields[2], entry.input_size) &&
           parse_signed(fields[3], entry.input_mtime_ns) && parse_unsigned(fields[5], entry.output_size) &&
           parse_signed(fields[6], entry.output_mtime_ns);
}

std::string manifest_path(const std::string &dir) {
    return (fs::path(dir.empty() ? "." : dir) / k_manifest_name).string();
}

std::string directory_of(const std::string &file) {
    const std::string dir = fs::path(file).parent_path().string();
    return dir.empty() ? "." : dir;
}

bool append_whole(int fd, const std::string &line) {
    // One write, so that the line is never interleaved with or cut by another.
    ssize_t written;
    do {
        written = write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(line.size());
}

}  // namespace

file_stamp stamp_of(const std::string &path) {
    file_stamp stamp;
    stamp.path = path_identity(path);
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return stamp;
    stamp.exists = true;
    stamp.size = std::uint64_t(status.st_size);
    stamp.mtime_ns = std::int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    return stamp;
}

std::map<std::string, manifest_entry> read_manifest(const std::string &dir) {
    std::map<std::string, manifest_entry> entries;
    std::string text, error;
    if (!read_file_bytes(manifest_path(dir), text, error)) return entries;
    // A last line without its newline was cut short: it is left out.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string name;
        manifest_entry entry;
        if (parse_line(text.substr(start, end - start), name, entry)) entries[name] = entry;
    }
    return entries;
}

namespace {

std::string model_part(const std::string &model, const std::string &model_identity) {
    if (!model_identity.empty()) return "model=" + model_identity;
    const file_stamp stamp = stamp_of(model);
    return "model=" + stamp.path + ":" + std::to_string(stamp.size) + ":" + std::to_string(stamp.mtime_ns);
}

}  // namespace

std::string recipe_of(const std::string &model, const std::string &model_identity,
                      const image_job_settings &settings) {
    char colour[8];
    std::snprintf(colour, sizeof colour, "%02x%02x%02x", settings.background.r, settings.background.g,
                  settings.background.b);
    return model_part(model, model_identity) + " kind=" + std::to_string(static_cast<int>(settings.kind)) + " background=" + colour +
           " orient=" + (settings.orient ? "1" : "0") + " quality=" + std::to_string(settings.jpeg_quality) +
           " truncated=" + (settings.allow_truncated ? "allowed" : "refused");
}

const manifest &manifest_cache::of_directory(const std::string &dir) {
    const std::string key = path_identity(dir.empty() ? "." : dir);
    auto found = read_.find(key);
    if (found == read_.end()) found = read_.emplace(key, read_manifest(dir)).first;
    return found->second;
}

bool is_recorded_result(const std::string &input, const std::string &output, const std::string &recipe,
                        manifest_cache &manifests) {
    const manifest &entries = manifests.of_directory(directory_of(output));
    const auto found = entries.find(fs::path(output).filename().string());
    if (found == entries.end()) return false;
    const manifest_entry &entry = found->second;
    const file_stamp in = stamp_of(input), out = stamp_of(output);
    return in.exists && out.exists && entry.input == in.path && entry.input_size == in.size &&
           entry.input_mtime_ns == in.mtime_ns && entry.recipe == recipe && entry.output_size == out.size &&
           entry.output_mtime_ns == out.mtime_ns && is_complete_output(output);
}

std::string record_result(const std::string &input, const std::string &output, const std::string &recipe) {
    const file_stamp in = stamp_of(input), out = stamp_of(output);
    if (!in.exists || !out.exists) return "the input or the result is gone";
    const std::string line = escape_field(fs::path(output).filename().string()) + "\t" + escape_field(in.path) +
                             "\t" + std::to_string(in.size) + "\t" + std::to_string(in.mtime_ns) + "\t" +
                             escape_field(recipe) + "\t" + std::to_string(out.size) + "\t" +
                             std::to_string(out.mtime_ns) + "\n";
    const std::string path = manifest_path(directory_of(output));
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
    const bool appended = append_whole(fd, line);
    const int error = errno;
    const bool closed = close(fd) == 0;
    if (!appended || !closed) return "cannot write " + path + ": " + std::strerror(appended ? errno : error);
    return "";
}

}  // namespace bgrm_tool
