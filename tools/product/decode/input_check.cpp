// SPDX-License-Identifier: MIT
#include "input_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "byte_source.h"
#include "decoders.h"
#include "truncation_check.h"

namespace bgrm_tool {

namespace {

// Checks an input step by step and stops at the first failure, which is kept in the result.
// inspect_input reads the first bytes, has them sniffed, gets the size from the header and holds
// it against the pixel limit, all without decoding the pixels itself. The functions outside the
// unnamed namespace also give the later decoding step the same limit test and the same wording.
job_result fail(job_failure failure, std::string reason) { return {failure, std::move(reason)}; }

job_result from_errno(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR: return fail(job_failure::input_missing, "no such file");
    case EACCES:
    case EPERM: return fail(job_failure::input_permission, "permission denied");
    case EISDIR: return fail(job_failure::input_is_directory, "is a directory");
    // Any other error counts as a missing input too, but carries the system's own text.
    default: return fail(job_failure::input_missing, std::strerror(error));
    }
}

// The file's first bytes; a failure when it cannot be opened or read.
job_result read_head(const std::string &input, std::uint8_t *head, std::size_t &size) {
    struct stat status;
    if (stat(input.c_str(), &status) != 0) return from_errno(errno);
    // Tested before S_ISREG, which would otherwise report a directory as merely not a regular
    // file.
    if (S_ISDIR(status.st_mode)) return from_errno(EISDIR);
    if (!S_ISREG(status.st_mode)) return fail(job_failure::not_an_image, "not a regular file");

    // Judged again once open (a file_source opens without blocking and takes
    // only a regular file): a FIFO put in the file's place since the stat
    // cannot hold the job.
    const file_source file(input);
    if (!file.is_open()) {
        const int error = file.error();
        // The stat above saw a regular file, so these errors are reported as a change of kind, not
        // through from_errno.
        if (error == EISDIR || error == EINVAL) return fail(job_failure::not_an_image, "not a regular file");
        return from_errno(error);
    }
    size = file.read(0, head, k_sniff_bytes);
    // A short count alone is normal for a small file; only the error tells a failed read apart.
    if (file.error() != 0) return from_errno(file.error());
    return {};
}

header_size size_from_header(const std::string &input, image_format format, const std::uint8_t *head,
                             std::size_t size) {
    switch (format) {
    case image_format::webp: return webp_header_size(head, size);
    case image_format::tiff: return tiff_header_size(input);
    case image_format::heif: return heif_header_size(input);
    default: return stb_header_size(input, head, size);
    }
}

}  // namespace

std::string too_large_reason(int width, int height, std::uint64_t max_pixels) {
    return "image is " + std::to_string(width) + " \u00d7 " + std::to_string(height) + ", larger than the limit of " +
           std::to_string(max_pixels) + " pixels";
}

// Negative sides are refused before the casts, which would turn them into huge numbers. The
// product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32. A count equal to the limit
// passes.
bool within_pixel_limit(int width, int height, std::uint64_t max_pixels) {
    return width >= 0 && height >= 0 && std::uint64_t(width) * std::uint64_t(height) <= max_pixels;
}

decoded_image pixel_limit_refusal(int width, int height, std::uint64_t max_pixels) {
    decoded_image refused;
    refused.error = too_large_reason(width, height, max_pixels) + " as decoded";
    // Lets prepare_library_input report the limit instead of a decoding failure.
    refused.too_large = true;
    return refused;
}

// A non-null name also serves as the test for formats the tool decodes itself. A format added here
// needs its own case in size_from_header and decode_added_format, whose defaults go to stb and
// HEIF.
const char *tool_format_name(image_format format) {
    switch (format) {
    case image_format::webp: return "WebP";
    case image_format::tiff: return "TIFF";
    case image_format::heif: return "HEIF";
    default: return nullptr;
    }
}

// The format must have a tool name, since a null pointer cannot be appended to a string.
std::string unreadable(image_format format, const std::string &error) {
    return std::string("cannot read ") + tool_format_name(format) + ": " + error;
}

inspected_input inspect_input(const std::string &input, const image_job_settings &settings) {
    inspected_input inspected;
    std::uint8_t head[k_sniff_bytes];
    std::size_t size = 0;
    inspected.result = read_head(input, head, size);
    if (!inspected.result.ok()) return inspected;

    const sniffed_format sniffed = sniff_format(head, size);
    inspected.format = sniffed.format;
    switch (sniffed.format) {
    case image_format::empty: inspected.result = fail(job_failure::not_an_image, "empty file"); return inspected;
    case image_format::text: inspected.result = fail(job_failure::not_an_image, "not an image (text)"); return inspected;
    case image_format::unsupported:
        inspected.result = fail(job_failure::unsupported_format, "unsupported format: " + sniffed.name);
        return inspected;
    default: break;
    }

    const header_size dimensions = size_from_header(input, sniffed.format, head, size);
    // For the library's formats an unknown size leaves the result ok and pixels at 0, unless the
    // header was cut short. With allow_truncated, a cut header of a tool format still fails, as a
    // decode error.
    if (!dimensions.known) {
        if (dimensions.truncated && !settings.allow_truncated)
            inspected.result = fail(job_failure::truncated, k_truncated_reason);
        else if (tool_format_name(sniffed.format))
            inspected.result = fail(job_failure::decode, unreadable(sniffed.format, dimensions.error));
        return inspected;
    }
    inspected.pixels = std::uint64_t(dimensions.width) * std::uint64_t(dimensions.height);
    if (!within_pixel_limit(dimensions.width, dimensions.height, settings.max_pixels))
        inspected.result =
            fail(job_failure::too_large, too_large_reason(dimensions.width, dimensions.height, settings.max_pixels));
    return inspected;
}

}  // namespace bgrm_tool
