// SPDX-License-Identifier: MIT
// The options of one image request, one table for every front end: the
// command line spells them --mask, --background COLOR, --jpeg-quality N,
// --allow-truncated, --refine, --decontaminate, --clear-transparent (the
// output's file type comes from -o's name), the service as the query fields
// mask, background, jpeg-quality, format, allow_truncated, refine,
// decontaminate and clear_transparent. What each accepts, and which
// combinations are refused, is decided here once.
#ifndef BGRM_TOOLS_PRODUCT_REQUEST_OPTIONS_H
#define BGRM_TOOLS_PRODUCT_REQUEST_OPTIONS_H

#include <optional>
#include <string>

#include "image_job.h"
#include "option_record.h"

namespace bgrm_tool {

enum class request_option {
    mask,
    background,
    jpeg_quality,
    format,
    allow_truncated,
    refine,
    decontaminate,
    clear_transparent
};

// Which front end's spelling a message uses.
enum class option_spelling { command_line, query };

// "--background" or "background".
const char *option_name(request_option option, option_spelling spelling);

// The query field of that name, if it is one.
std::optional<request_option> find_query_option(const std::string &name);

// The service's query fields, in the order its docs list them.
option_records query_field_records();

// The request as the front end read it, values still as text.
struct image_request {
    bool mask = false;
    std::string background;    // "" when not asked for
    std::string jpeg_quality;  // "" for the default
    bool jpeg = false;         // the result is to be a JPEG
    bool allow_truncated = false;
    bool refine = false;
    bool decontaminate = false;
    bool clear_transparent = false;
};

// Reads one field of the service's query into the request: "" or what is
// wrong with it (an unknown name, a flag that is not 1 or 0, a format that is
// neither png nor jpeg); values are checked by apply_image_request.
std::string read_query_field(const std::string &name, const std::string &value, image_request &request);

// The names a colour may be given by, in every front end: one of CSS's basic
// colour names (white, black, red, ..., in any case), or RRGGBB or RGB in hex,
// with or without a leading '#'.
std::optional<rgb_colour> parse_colour(const std::string &text);

// How a refusal names those spellings.
extern const char k_colour_spellings[];

// A query field's yes/no: 1, true, yes or empty; 0, false, no.
std::optional<bool> parse_flag(const std::string &text);

// Fills the kind, colour, JPEG quality, truncation choice and edge steps of settings;
// returns "" or the one-line reason it cannot be done, naming the options
// as the front end spells them.
std::string apply_image_request(const image_request &request, option_spelling spelling,
                                image_job_settings &settings);

}  // namespace bgrm_tool

#endif
