// SPDX-License-Identifier: MIT
#include "manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

#include "file_names.h"

namespace bgrm_tool {

namespace {

// Converts between a manifest's bytes and its entries, and makes the stamps and recipe text that
// entries are built from. Reading follows one path: read_manifest pulls pieces of the file,
// line_reader joins them into lines, parse_line checks and decodes a line, and a later accepted
// line for a name replaces the earlier one. manifest_line is the reverse, so its field order and
// escaping must stay in step with parse_line and unescape_field. line_reader carries a half-read
// line from piece to piece, and finish has to come after the last feed.
constexpr std::size_t k_fields = 7;
constexpr std::size_t k_longest_file_name = 255;
constexpr char k_own_prefix[] = ".bgrm-";
constexpr std::size_t k_read_piece = 64 * 1024;

std::string escape_field(const std::string &text) {
    std::string out;
    for (const char c : text) {
        // The backslash is escaped as well, or a name holding a real backslash followed by t would
        // read back as a tab. A tab between a and b is written as four characters: a, backslash,
        // t, b.
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string unescape_field(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash that ends the field has nothing to pair with and is kept as it is. Before a
        // character other than t or n the backslash is dropped, which is also how a doubled one
        // becomes single.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    }
    return out;
}

bool parse_unsigned(std::string_view text, std::uint64_t &value) {
    // Nineteen digits are at most 10^19 - 1, which fits in 64 bits, so the loop below needs no
    // overflow check. Leading zeros count towards the nineteen.
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + std::uint64_t(c - '0');
    }
    return true;
}

bool parse_signed(std::string_view text, std::int64_t &value) {
    std::uint64_t magnitude = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!parse_unsigned(negative ? text.substr(1) : text, magnitude)) return false;
    value = negative ? -std::int64_t(magnitude) : std::int64_t(magnitude);
    return true;
}

// The line's fields, counted before anything is copied, so that a line of
// nothing but tabs costs nothing.
bool split_fields(std::string_view line, std::array<std::string_view, k_fields> &fields) {
    if (std::count(line.begin(), line.end(), '\t') != k_fields - 1) return false;
    for (std::size_t i = 0; i + 1 < k_fields; ++i) {
        // The count above guarantees a tab here in each of the six rounds, so tab + 1 never goes
        // past the line.
        const std::size_t tab = line.find('\t');
        fields[i] = line.substr(0, tab);
        line.remove_prefix(tab + 1);
    }
    fields[k_fields - 1] = line;
    return true;
}

bool parse_line(std::string_view line, std::string &name, manifest_entry &entry) {
    std::array<std::string_view, k_fields> fields;
    if (!split_fields(line, fields)) return false;
    name = unescape_field(fields[0]);
    // The name is checked after unescaping, since an escape could otherwise hide what it really
    // holds. On false, entry may be partly filled and must be dropped, as end_line does.
    if (!is_result_name(name) || !parse_unsigned(fields[2], entry.input_size) ||
        !parse_signed(fields[3], entry.input_mtime_ns) || !parse_unsigned(fields[5], entry.output_size) ||
        !parse_signed(fields[6], entry.output_mtime_ns))
        return false;
    entry.input = unescape_field(fields[1]);
    entry.recipe = unescape_field(fields[4]);
    return true;
}

// The manifest's bytes, fed line by line, with each line held to the limit.
class line_reader {
public:
    line_reader(manifest_reading &reading, const std::function<bool(const std::string &)> &is_there)
        : reading_(reading), is_there_(is_there) {}

    void feed(const char *data, std::size_t size) {
        for (const char *end = data + size; data < end;) {
            const char *newline = std::find(data, end, '\n');
            if (!overlong_) {
                line_.append(data, std::size_t(newline - data));
                // Tested after each append, so line_ never grows past the limit plus one piece.
                // The rest of an overlong line is skipped up to its newline, where end_line counts
                // it once and clears the flag.
                if (line_.size() > k_manifest_line_limit) {
                    overlong_ = true;
                    line_.clear();
                    line_.shrink_to_fit();
                }
            }
            if (newline == end) break;
            end_line();
            data = newline + 1;
        }
    }

    // What is left after the last newline was cut short by a crash.
    void finish() { reading_.ends_in_a_line = line_.empty() && !overlong_; }

private:
    void end_line() {
        std::string name;
        manifest_entry entry;
        // A well-formed line whose result is gone is neither foreign nor kept. An empty line has
        // no tabs, so it counts as foreign.
        if (overlong_ || !parse_line(line_, name, entry))
            ++reading_.foreign;
        else if (is_there_(name))
            reading_.entries[name] = std::move(entry);
        line_.clear();
        overlong_ = false;
    }

    manifest_reading &reading_;
    // Held by reference, so the function passed in must outlive the reader.
    const std::function<bool(const std::string &)> &is_there_;
    std::string line_;
    bool overlong_ = false;
};

}  // namespace

file_stamp stamp_of(const std::string &path) {
    file_stamp stamp;
    stamp.path = path_identity(path);
    struct stat status;
    // Anything but a regular file, a directory for one, gets its path with exists false and zero
    // size and time.
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return stamp;
    stamp.exists = true;
    stamp.size = std::uint64_t(status.st_size);
    stamp.mtime_ns = std::int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    return stamp;
}

bool is_result_name(const std::string &name) {
    return !name.empty() && name.size() <= k_longest_file_name && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           name.compare(0, sizeof k_own_prefix - 1, k_own_prefix) != 0;
}

manifest_reading read_manifest(int fd, const std::function<bool(const std::string &name)> &is_there) {
    manifest_reading reading;
    line_reader lines(reading, is_there);
    std::vector<char> piece(k_read_piece);
    std::uint64_t offset = 0;
    for (;;) {
        // Shortens the last piece so that offset stops exactly at the limit; wanted is 0 only
        // there, and one more byte is then probed to tell a file that ends at the limit from one
        // that goes on.
        const std::size_t wanted = std::size_t(std::min<std::uint64_t>(piece.size(), k_manifest_read_limit - offset));
        if (wanted == 0) {
            char more;
            reading.cut = pread(fd, &more, 1, off_t(offset)) == 1;
            break;
        }
        const ssize_t n = pread(fd, piece.data(), wanted, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lines.feed(piece.data(), std::size_t(n));
        offset += std::uint64_t(n);
        reading.bytes = offset;
    }
    lines.finish();
    return reading;
}

std::string manifest_line(const std::string &name, const manifest_entry &entry) {
    return escape_field(name) + "\t" + escape_field(entry.input) + "\t" + std::to_string(entry.input_size) + "\t" +
           std::to_string(entry.input_mtime_ns) + "\t" + escape_field(entry.recipe) + "\t" +
           std::to_string(entry.output_size) + "\t" + std::to_string(entry.output_mtime_ns) + "\n";
}

std::string model_part(const std::string &model, const std::string &model_identity) {
    // The identity wins over the file, so a prepared model that is moved or copied keeps the same
    // recipe text, while a plain file that is touched gets a new one.
    if (!model_identity.empty()) return "model=" + model_identity;
    const file_stamp stamp = stamp_of(model);
    return "model=" + stamp.path + ":" + std::to_string(stamp.size) + ":" + std::to_string(stamp.mtime_ns);
}

std::string recipe_of(const std::string &model, const std::string &model_identity,
                      const image_job_settings &settings) {
    return model_part(model, model_identity) + " " + settings_recipe(settings);
}

}  // namespace bgrm_tool
