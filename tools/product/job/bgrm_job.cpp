// SPDX-License-Identifier: MIT
// The C interface of the image job (include/bgrm_job.h): translates its plain
// structs into the job's settings and the job's result back, and keeps every
// exception on this side.
#include <bgrm_job.h>

#include <bgrm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "download_progress.h"
#include "file_bytes.h"
#include "file_names.h"
#include "image_job.h"
#include "job_directory.h"
#include "library_lines.h"
#include "model_catalog.h"
#include "model_reference.h"
#include "model_resolver.h"
#include "request_options.h"

namespace bgrm_tool {

namespace {

// What a reason says instead of the private copy of an input given as bytes.
const char k_bytes_input_name[] = "<bytes>";

// Without a callback the sink is empty, which run_job tests before it wraps one. The text passed
// to the host belongs to the line and is good only during the callback.
line_sink sink_for(bgrm_job_log_fn log, void *user) {
    if (!log) return {};
    return [log, user](const std::string &line) { log(user, line.c_str()); };
}

// job_failure::library has no case of its own: it and any value added later without one are
// reported as BGRM_JOB_LIBRARY.
bgrm_job_status status_of(job_failure failure) {
    switch (failure) {
    case job_failure::none: return BGRM_JOB_OK;
    case job_failure::input_missing: return BGRM_JOB_NOT_FOUND;
    case job_failure::input_is_directory: return BGRM_JOB_IS_DIRECTORY;
    case job_failure::input_permission: return BGRM_JOB_PERMISSION;
    case job_failure::not_an_image: return BGRM_JOB_NOT_AN_IMAGE;
    case job_failure::unsupported_format: return BGRM_JOB_UNSUPPORTED_FORMAT;
    case job_failure::too_large: return BGRM_JOB_TOO_LARGE;
    case job_failure::truncated: return BGRM_JOB_TRUNCATED;
    case job_failure::decode: return BGRM_JOB_DECODE;
    case job_failure::output: return BGRM_JOB_WRITE;
    case job_failure::resources: return BGRM_JOB_RESOURCES;
    case job_failure::interrupted: return BGRM_JOB_INTERRUPTED;
    default: return BGRM_JOB_LIBRARY;
    }
}

char *copy_text(const std::string &text) {
    // Allocated with malloc because bgrm_job_result_release gives it back with free. The extra
    // byte carries the terminating zero; the return is null when memory runs out.
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Stores the outcome in *result (if there is one) and returns its status.
int finish(bgrm_job_result *result, int status, const std::string &reason = "") {
    if (!result) return status;
    result->status = status;
    // A reason already held would be overwritten, not freed, so the entry points clear the result
    // first. If the copy fails the reason is null although the status is an error, so the status
    // alone tells success.
    result->reason = status == BGRM_JOB_OK ? nullptr : copy_text(reason);
    return status;
}

int finish(bgrm_job_result *result, const job_result &job) { return finish(result, status_of(job.failure), job.reason); }

// No exception crosses the C boundary: one ends the call with
// BGRM_JOB_RESOURCES and its text, after undo has taken back what the call
// had handed out.
template <typename Call, typename Undo>
int at_the_boundary(bgrm_job_result *result, Call &&call, Undo &&undo) {
    try {
        return call();
    } catch (const std::exception &e) {
        // Undo has to come before finish: the release that callers pass as undo also frees and
        // nulls the reason, so in the reverse order the exception's text would be lost.
        undo();
        return finish(result, BGRM_JOB_RESOURCES, e.what());
    } catch (...) {
        undo();
        return finish(result, BGRM_JOB_RESOURCES, "unexpected failure");
    }
}

// For calls that hand out nothing but a status and a reason, so that there is nothing to take
// back.
template <typename Call>
int at_the_boundary(bgrm_job_result *result, Call &&call) {
    return at_the_boundary(result, std::forward<Call>(call), [] {});
}

void clear(bgrm_job_result *result) {
    // Sets the fields without reading them, so a host may pass an uninitialised struct. For the
    // same reason nothing is freed: a result from an earlier call has to be released before it is
    // used again.
    if (result) *result = bgrm_job_result{BGRM_JOB_OK, nullptr, nullptr, 0};
}

// A model the session loaded from a private directory (prepared outside the
// cache) keeps it until the session closes; those bgrm_job_find_model
// prepared so, until the process ends.
std::shared_ptr<const std::string> g_session_model;
std::vector<std::shared_ptr<const std::string>> g_found_models;

// The size leaves out the terminating zero, though the copy has one, so a host can use the data as
// a C string or by its length. On failure the size is 0 and the return null.
char *copy_bytes(const std::string &text, std::size_t &size) {
    char *copy = copy_text(text);
    size = copy ? text.size() : 0;
    return copy;
}

// The reports a host asked for, in the C interface's terms.
model_lookup lookup_from(const bgrm_job_model_options &options) {
    // The callbacks capture copies of the function pointers and user pointers, never a reference
    // to options. What the user pointers point to must still last as long as the lookup.
    model_lookup lookup;
    if (options.models_dir) lookup.models_dir = options.models_dir;
    // An empty data_dir is treated like none at all, while an empty models_dir is passed on as it
    // is.
    if (options.data_dir && *options.data_dir) lookup.data_dirs.push_back(options.data_dir);
    lookup.folder_spelling = "BGRM_MODELS=DIR";
    if (options.notes) {
        const bgrm_job_log_fn notes = options.notes;
        void *user = options.notes_user;
        lookup.log = [notes, user](const std::string &line) { notes(user, line.c_str()); };
        lookup.hub.log = lookup.log;
    }
    if (options.progress) {
        const bgrm_job_progress_fn progress = options.progress;
        void *user = options.progress_user;
        // One column is kept free: 80 columns give a bar of 79 characters, as does a count of 0 or
        // less, which stands for 80. The outer max keeps the width at 1 when columns is 1.
        const int width = std::max(1, (options.columns > 0 ? options.columns : 80) - 1);
        lookup.hub.progress = [progress, user, width](const download_progress &p) {
            const std::string bar = progress_bar_line(p, width);
            const std::string done = p.finished ? progress_done_line(p) : std::string();
            // The report only borrows its texts from p, bar and done, so they end with the
            // callback; a host that wants them later must copy them. The closing line is null
            // until the download has finished.
            const bgrm_job_fetch_progress report{p.name.c_str(), p.done, p.total, p.seconds, p.finished ? 1 : 0,
                                                 bar.c_str(), p.finished ? done.c_str() : nullptr};
            // The host's int becomes a bool: any non-zero answer is passed on as true, zero as
            // false.
            return progress(user, &report) != 0;
        };
    }
    return lookup;
}

// Returns a copy, so a null pointer from the host simply means the default options and the
// functions behind it need no null test.
bgrm_job_model_options model_options_or_defaults(const bgrm_job_model_options *options) {
    bgrm_job_model_options chosen;
    bgrm_job_default_model_options(&chosen);
    return options ? *options : chosen;
}

// Writes to result without a test, so the caller has to refuse a null one first, as
// bgrm_job_find_model does.
int find_model(const char *model, const bgrm_job_model_options &options, bgrm_job_result *result) {
    const resolved_model found = resolve_model(model ? model : "", lookup_from(options));
    if (!found.ok()) return finish(result, BGRM_JOB_MODEL, found.error);
    // Held before the path is handed out, since the path may lead into that directory and the
    // local resolved_model ends with this call.
    if (found.private_directory) g_found_models.push_back(found.private_directory);
    result->data = reinterpret_cast<std::uint8_t *>(copy_bytes(found.path, result->size));
    if (!result->data) return finish(result, BGRM_JOB_RESOURCES, "out of memory for the path");
    return finish(result, BGRM_JOB_OK);
}

// The refused state and any value outside the enum both leave the switch and reach the last
// return, so a name always comes back.
const char *state_name(model_state state) {
    switch (state) {
    case model_state::ready: return "ready";
    case model_state::not_prepared: return "not_prepared";
    case model_state::missing: return "missing";
    case model_state::refused: break;
    }
    return "refused";
}

nlohmann::json text_or_null(const std::string &text) { return text.empty() ? nlohmann::json() : nlohmann::json(text); }

// Builds one JSON object per listed model and returns the array as text in result->data. A model
// that did not resolve stays in the list: its path, origin and size are null and its reason says
// why, while a resolved one has a null reason. Like find_model, it needs a result that is not
// null.
int list_models_json(const bgrm_job_model_options &options, bgrm_job_result *result) {
    nlohmann::json listing = nlohmann::json::array();
    for (const listed_model &model : list_models(lookup_from(options))) {
        const resolved_model &r = model.resolved;
        listing.push_back({{"name", model.name},
                           {"what", model.what},
                           {"source", model.source},
                           {"licence", model.licence},
                           {"verified", model.verified},
                           {"default", model.is_default},
                           {"notice", text_or_null(model.notice)},
                           {"state", state_name(r.state)},
                           {"path", r.ok() ? nlohmann::json(r.path) : nlohmann::json()},
                           {"origin", text_or_null(r.ok() ? r.origin : "")},
                           {"size", r.ok() ? nlohmann::json(model.size) : nlohmann::json()},
                           {"reason", text_or_null(r.ok() ? "" : r.error)}});
    }
    // The -1 gives compact text on one line. The replace handler swaps invalid UTF-8, which a path
    // or an error text may contain, for a replacement character; the default handler would throw
    // and the whole listing would be lost.
    const std::string text = listing.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    result->data = reinterpret_cast<std::uint8_t *>(copy_bytes(text, result->size));
    if (!result->data) return finish(result, BGRM_JOB_RESOURCES, "out of memory for the listing");
    return finish(result, BGRM_JOB_OK);
}

// Checks the host's numbers and only then fills settings, so a refusal leaves settings unchanged.
// The error names the first field that failed.
bool settings_from(const bgrm_job_options &options, image_job_settings &settings, std::string &error) {
    if (options.output_kind < BGRM_JOB_CUTOUT || options.output_kind > BGRM_JOB_BACKGROUND) {
        error = "output_kind must be BGRM_JOB_CUTOUT, BGRM_JOB_MASK or BGRM_JOB_BACKGROUND";
        return false;
    }
    if (options.encoding < BGRM_JOB_BY_NAME || options.encoding > BGRM_JOB_JPEG) {
        error = "encoding must be BGRM_JOB_BY_NAME, BGRM_JOB_PNG or BGRM_JOB_JPEG";
        return false;
    }
    if (options.jpeg_quality < 1 || options.jpeg_quality > 100) {
        error = "jpeg_quality must be 1 to 100";
        return false;
    }
    if (options.max_pixels < 1) {
        error = "max_pixels must be at least 1";
        return false;
    }
    // These casts rely on the BGRM_JOB_ constants having the same numbers as the C++ enums; the
    // range checks above keep out values beyond them. A kind or encoding added on one side has to
    // be added on the other, and the checks widened.
    settings.kind = static_cast<output_kind>(options.output_kind);
    settings.encoding = static_cast<output_encoding>(options.encoding);
    settings.background = {options.background[0], options.background[1], options.background[2]};
    settings.orient = options.orient != 0;
    settings.jpeg_quality = options.jpeg_quality;
    settings.allow_truncated = options.allow_truncated != 0;
    settings.max_pixels = options.max_pixels;
    settings.refine = options.refine != 0;
    settings.decontaminate = options.decontaminate != 0;
    settings.clear_transparent = options.clear_transparent != 0;
    return true;
}

// The input's path: the given one, or a private copy of the given bytes.
job_result input_file(const char *path, const void *data, std::size_t size, job_directory &temporary,
                      std::string &file) {
    // A given path wins: the data is then ignored and no file is created.
    if (path) {
        file = path;
        return {};
    }
    std::string error;
    file = temporary.file("input", error);
    if (file.empty()) return {job_failure::resources, error};
    std::FILE *out = std::fopen(file.c_str(), "wb");
    // The out test keeps a failed open from reaching fwrite. An input of zero bytes counts as
    // written, since fwrite returns 0 and that equals size; the job then meets an empty file.
    const bool written = out && std::fwrite(data, 1, size, out) == size;
    // Buffered bytes may reach the disk only at the close, so a full disk can show here first. The
    // file also has to be closed before the job opens it by name.
    if (out && std::fclose(out) != 0) return {job_failure::resources, "cannot write a temporary copy of the input"};
    if (!written) return {job_failure::resources, "cannot write a temporary copy of the input"};
    return {};
}

void replace_all(std::string &text, const std::string &from, const std::string &to) {
    // An empty search text is found at every position, so the loop would never end.
    if (from.empty()) return;
    // The search goes on behind the inserted text, so a replacement that itself contains the
    // searched text is not replaced again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Input and output may each be a path or memory. Memory goes through files in a private directory,
// so run_image_job sees only paths; its output is then read back into result->data. The private
// input path is replaced by "<bytes>" in log lines and in the reason.
int run_job(const char *input_path, const void *input_data, std::size_t input_size, const char *output_path,
            const bgrm_job_options &options, bgrm_job_result *result) {
    image_job_settings settings;
    std::string error;
    if (!settings_from(options, settings, error)) return finish(result, BGRM_JOB_INVALID, error);
    // Output to memory has no file name to tell the encoding by, so it becomes PNG unless the host
    // chose one.
    if (!output_path && settings.encoding == output_encoding::by_name) settings.encoding = output_encoding::png;

    // Has to come before the job, which opens the output for writing. With bytes on either side
    // there are no two paths to compare.
    if (input_path && output_path && same_file(output_path, input_path))
        return finish(result, BGRM_JOB_OUTPUT_IS_INPUT,
                      std::string("the output ") + output_path + " is the input " + input_path +
                          "; an input is never overwritten");

    // Declared outside the inner block because the output is still read from it after the job has
    // ended.
    job_directory temporary;
    std::string input;
    const job_result copied = input_file(input_path, input_data, input_size, temporary, input);
    if (!copied.ok()) return finish(result, copied);
    std::string output = output_path ? output_path : temporary.file("output", error);
    if (output.empty()) return finish(result, BGRM_JOB_RESOURCES, error);

    line_sink sink = sink_for(options.log, options.log_user);
    if (sink && !input_path)
        sink = [sink, input](const std::string &line) {
            std::string named = line;
            replace_all(named, input, k_bytes_input_name);
            sink(named);
        };
    job_result job;
    {
        // The braces end the capture as soon as the job returns, before the result is filled in
        // for the host.
        captured_library_lines lines(sink);
        job = run_image_job(input, output, settings);
    }
    if (!input_path) replace_all(job.reason, input, k_bytes_input_name);
    // A failure ends here, and so does an output the host named, which is already in its place.
    // Only a finished job with output to memory goes on.
    if (!job.ok() || output_path) return finish(result, job);

    std::vector<std::uint8_t> bytes;
    if (!read_file_bytes(output, bytes, error)) return finish(result, BGRM_JOB_WRITE, error);
    // malloc(0) may return null, which the next line would take for a lack of memory, so an empty
    // output asks for one byte.
    result->data = static_cast<std::uint8_t *>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!result->data) return finish(result, BGRM_JOB_RESOURCES, "out of memory for the output");
    std::memcpy(result->data, bytes.data(), bytes.size());
    result->size = bytes.size();
    return finish(result, BGRM_JOB_OK);
}

// The pixels as the product layer's view, or why they cannot be taken.
bool pixel_view_of(const bgrm_job_image &input, pixel_view &view, std::string &error) {
    constexpr std::uint32_t k_side_limit = 1u << 30;  // keeps width x channels and the like within int
    if (!input.pixels || input.width == 0 || input.height == 0) {
        error = "the image needs pixels, a width and a height";
        return false;
    }
    // Two channels, grey with alpha, are refused along with every other count.
    if (input.channels != 1 && input.channels != 3 && input.channels != 4) {
        error = "an image has 1, 3 or 4 channels, not " + std::to_string(input.channels);
        return false;
    }
    if (input.width >= k_side_limit || input.height >= k_side_limit) {
        error = "the image is too wide or too high";
        return false;
    }
    // The view takes the host's pointer and no row stride: the rows must be packed, and the pixels
    // must stay in place until the call returns.
    view = {input.pixels, static_cast<int>(input.width), static_cast<int>(input.height),
            static_cast<int>(input.channels)};
    return true;
}

// The counterpart of run_job for pixels already in memory: no path, private directory or encoded
// file is involved here, and the finished pixels come back raw, described by output.
int run_pixels(const bgrm_job_image &input, const bgrm_job_options &options, bgrm_job_image *output,
               bgrm_job_result *result) {
    image_job_settings settings;
    std::string error;
    if (!settings_from(options, settings, error)) return finish(result, BGRM_JOB_INVALID, error);
    pixel_view view;
    if (!pixel_view_of(input, view, error)) return finish(result, BGRM_JOB_INVALID, error);

    pixel_image image;
    job_result job;
    {
        captured_library_lines lines(sink_for(options.log, options.log_user));
        job = run_pixels_job(view, settings, image);
    }
    if (!job.ok()) return finish(result, job);
    result->data = static_cast<std::uint8_t *>(std::malloc(image.pixels.size()));
    if (!result->data) return finish(result, BGRM_JOB_RESOURCES, "out of memory for the output");
    std::memcpy(result->data, image.pixels.data(), image.pixels.size());
    // output->pixels is set to the same block as result->data, which the result owns. Releasing
    // the result ends both, so the host must not free the pixels by themselves.
    result->size = image.pixels.size();
    *output = {result->data, static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height),
               static_cast<std::uint32_t>(image.channels)};
    return finish(result, BGRM_JOB_OK);
}

// Takes the same settings and input as run_job but stops after check_image_file, so no output is
// made and the options' log callback is not used.
int check_job(const char *input_path, const void *input_data, std::size_t input_size,
              const bgrm_job_options &options, bgrm_job_result *result) {
    image_job_settings settings;
    std::string error;
    if (!settings_from(options, settings, error)) return finish(result, BGRM_JOB_INVALID, error);
    job_directory temporary;
    std::string input;
    const job_result copied = input_file(input_path, input_data, input_size, temporary, input);
    if (!copied.ok()) return finish(result, copied);
    job_result job = check_image_file(input, settings);
    if (!input_path) replace_all(job.reason, input, k_bytes_input_name);
    return finish(result, job);
}

// The model is resolved before the capture of library lines begins, so notes and download progress
// go through the model options' own callbacks and only the library's lines go to the log.
int open_session(const char *model, const bgrm_job_model_options &options, bgrm_job_result *result) {
    const resolved_model found = resolve_model(model ? model : "", lookup_from(options));
    if (!found.ok()) return finish(result, BGRM_JOB_MODEL, found.error);
    captured_library_lines lines(sink_for(options.log, options.log_user));
    if (bgrm_init(found.path.c_str()) == 0) {
        // Kept only once bgrm_init has succeeded. This drops the hold on an earlier session's
        // directory, if there was one.
        g_session_model = found.private_directory;
        return finish(result, BGRM_JOB_OK);
    }
    // Copied into a string before the shutdown, so the text no longer depends on what the library
    // does with its error message.
    const std::string reason = bgrm_get_error();
    bgrm_shutdown();
    return finish(result, BGRM_JOB_MODEL, reason);
}

}  // namespace

}  // namespace bgrm_tool

using namespace bgrm_tool;

extern "C" {

void bgrm_job_default_options(bgrm_job_options *options) {
    if (!options) return;
    // Colour, orientation, quality and pixel limit come from the job's own defaults, so the two
    // cannot drift apart. Fields not set below, such as refine, decontaminate, clear_transparent
    // and allow_truncated, stay zero and so are off.
    const image_job_settings defaults;
    *options = bgrm_job_options{};
    options->output_kind = BGRM_JOB_CUTOUT;
    options->encoding = BGRM_JOB_BY_NAME;
    options->background[0] = defaults.background.r;
    options->background[1] = defaults.background.g;
    options->background[2] = defaults.background.b;
    options->orient = defaults.orient ? 1 : 0;
    options->jpeg_quality = defaults.jpeg_quality;
    options->max_pixels = defaults.max_pixels;
}

void bgrm_job_default_model_options(bgrm_job_model_options *options) {
    // All zero means no callbacks and no folders given; a columns value of 0 is later read as 80.
    if (options) *options = bgrm_job_model_options{};
}

// A shorter form of bgrm_job_open_model: only the log is set, so a download during the open gives
// the host neither notes nor progress.
int bgrm_job_open(const char *model, bgrm_job_log_fn log, void *log_user, bgrm_job_result *result) {
    bgrm_job_model_options options;
    bgrm_job_default_model_options(&options);
    options.log = log;
    options.log_user = log_user;
    return bgrm_job_open_model(model, &options, result);
}

int bgrm_job_open_model(const char *model, const bgrm_job_model_options *options, bgrm_job_result *result) {
    // A null result is allowed here: clear and finish both accept it, and the host then gets the
    // status without a reason.
    clear(result);
    return at_the_boundary(result, [&] { return open_session(model, model_options_or_defaults(options), result); });
}

int bgrm_job_find_model(const char *model, const bgrm_job_model_options *options, bgrm_job_result *result) {
    clear(result);
    // The path can be returned only through the result, so without one the call is refused before
    // a model is looked up, and perhaps downloaded.
    if (!result) return BGRM_JOB_INVALID;
    return at_the_boundary(
        result, [&] { return find_model(model, model_options_or_defaults(options), result); },
        [&] { bgrm_job_result_release(result); });
}

int bgrm_job_list_models(const bgrm_job_model_options *options, bgrm_job_result *result) {
    clear(result);
    if (!result) return BGRM_JOB_INVALID;
    // The release covers an exception thrown after the listing was copied into the result;
    // otherwise that block would be lost when the failure is stored.
    return at_the_boundary(
        result, [&] { return list_models_json(model_options_or_defaults(options), result); },
        [&] { bgrm_job_result_release(result); });
}

void bgrm_job_close(void) {
    {
        // No callback is given to a close, so the capture gets an empty sink. The inner braces end
        // it before the model's directory is let go.
        captured_library_lines lines({});
        bgrm_shutdown();
    }
    // Only after the shutdown, so that the model's directory is still there while the library
    // closes.
    g_session_model.reset();
}

int bgrm_job_run(const char *input_path, const void *input_data, size_t input_size, const char *output_path,
                 const bgrm_job_options *options, bgrm_job_result *result) {
    clear(result);
    // finish accepts a null result, so one test serves both pointers; the reason reaches the host
    // only when the result is there.
    if (!options || !result) return finish(result, BGRM_JOB_INVALID, "options and result are needed");
    // Null data with size 0 passes as an empty input, which the job then judges like an empty
    // file. Null data with a size above 0 would be read from, so it is refused here.
    if (!input_path && !input_data && input_size > 0) return finish(result, BGRM_JOB_INVALID, "no input given");
    return at_the_boundary(
        result, [&] { return run_job(input_path, input_data, input_size, output_path, *options, result); },
        [&] { bgrm_job_result_release(result); });
}

int bgrm_job_run_image(const bgrm_job_image *input, const bgrm_job_options *options, bgrm_job_image *output,
                       bgrm_job_result *result) {
    clear(result);
    // Cleared before the arguments are tested, so that after a refused call output does not still
    // show the pixels of an earlier one.
    if (output) *output = bgrm_job_image{nullptr, 0, 0, 0};
    if (!input || !options || !output || !result)
        return finish(result, BGRM_JOB_INVALID, "input, options, output and result are needed");
    return at_the_boundary(result, [&] { return run_pixels(*input, *options, output, result); },
                           [&] {
                               // The pixels in output may already point at the block freed here,
                               // so output is emptied along with the result and no dangling
                               // pointer is left.
                               bgrm_job_result_release(result);
                               *output = bgrm_job_image{nullptr, 0, 0, 0};
                           });
}

int bgrm_job_check(const char *input_path, const void *input_data, size_t input_size,
                   const bgrm_job_options *options, bgrm_job_result *result) {
    clear(result);
    // Unlike bgrm_job_run, this accepts a null result, since the status alone already answers
    // whether the input passed.
    if (!options) return finish(result, BGRM_JOB_INVALID, "options are needed");
    if (!input_path && !input_data && input_size > 0) return finish(result, BGRM_JOB_INVALID, "no input given");
    return at_the_boundary(result,
                           [&] { return check_job(input_path, input_data, input_size, *options, result); });
}

// Frees the reason and the data, and with the data the pixels bgrm_job_run_image described in
// output. The pointers are nulled, so a second release does nothing; the status stays readable.
void bgrm_job_result_release(bgrm_job_result *result) {
    if (!result) return;
    std::free(result->reason);
    std::free(result->data);
    result->reason = nullptr;
    result->data = nullptr;
    result->size = 0;
}

const char *bgrm_job_model_names(void) {
    // Built once, on the first call, and kept until the process ends, so the returned pointer
    // stays valid and must not be freed. If building the list throws, the names stay an empty
    // string for good, and the exception does not reach the C caller.
    static const std::string names = [] {
        try {
            return known_model_names();
        } catch (...) {
            return std::string();
        }
    }();
    return names.c_str();
}

const char *bgrm_job_default_model(void) { return k_default_model_name; }

int bgrm_job_model_reference_kind(const char *model, int *kind, bgrm_job_result *result) {
    clear(result);
    if (!model || !kind) return finish(result, BGRM_JOB_INVALID, "a reference and a place for its kind are needed");
    try {
        const reference_parse parsed = parse_model_reference(model);
        // *kind is written only when the reference parsed; after a failure it keeps the host's
        // value.
        if (!parsed.error.empty()) return finish(result, BGRM_JOB_INVALID, parsed.error);
        *kind = static_cast<int>(parsed.reference.kind);
        return finish(result, BGRM_JOB_OK);
    } catch (...) {
        return finish(result, BGRM_JOB_RESOURCES, "unexpected failure");
    }
}

// rgb is written only after the whole text has parsed, so a failed call leaves the host's colour
// as it was. There is no result to carry a reason: a null argument, a text that is no colour and
// an exception all give BGRM_JOB_INVALID.
int bgrm_job_parse_colour(const char *text, uint8_t rgb[3]) {
    if (!text || !rgb) return BGRM_JOB_INVALID;
    try {
        const auto colour = parse_colour(text);
        if (!colour) return BGRM_JOB_INVALID;
        rgb[0] = colour->r;
        rgb[1] = colour->g;
        rgb[2] = colour->b;
        return BGRM_JOB_OK;
    } catch (...) {
        return BGRM_JOB_INVALID;
    }
}

}  // extern "C"
