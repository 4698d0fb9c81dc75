// SPDX-License-Identifier: MIT
#include "request_options.h"

#include <cctype>
#include <cstdlib>

namespace bgrm_tool {

namespace {

// One request option, with its spelling on the command line and in the query. The two member
// pointers decide how read_query_field treats a value: with flag set it is a yes/no, with text set
// it is stored as it came, and with both null it is read as the format. Only the format row may
// therefore leave both null, and a row that set both would be handled as a flag.
struct option_row {
    request_option option;
    const char *command_line;  // "" where the command line says it otherwise
    option_record query;       // the service's query field, as its docs show it
    // Where the query's value goes: a yes/no, or text parsed later with the
    // command line's (the format, the one other, is read on its own).
    bool image_request::*flag;
    std::string image_request::*text;
};

// The format comes from -o's file name on the command line. Adding a request
// option is adding a row (and its image_request member): the query's parser,
// serve --help, the manual page and docs/serve.md all read this table.
const option_row k_options[] = {
    {request_option::mask, "--mask",
     {'\0', "mask", nullptr, "the mask alone, as a grey PNG (as --mask)", nullptr, nullptr}, &image_request::mask,
     nullptr},
    {request_option::background, "--background",
     {'\0', "background", "COLOR",
      "the cut-out over a colour: a name such as white or black, #rrggbb or rrggbb (as --background)", nullptr,
      "cli.md#options"},
     nullptr, &image_request::background},
    {request_option::jpeg_quality, "--jpeg-quality",
     {'\0', "jpeg-quality", "N", "quality of a JPEG answer, 1 to 100 (default 90)", nullptr, nullptr}, nullptr,
     &image_request::jpeg_quality},
    {request_option::format, "-o NAME.jpg",
     {'\0', "format", "png|jpeg", "the answer's format (default png); a mask is always a PNG", nullptr, nullptr},
     nullptr, nullptr},
    {request_option::allow_truncated, "--allow-truncated",
     {'\0', "allow_truncated", nullptr,
      "a truncated file is processed as its decoder reads it, instead of refused with 400", nullptr,
      "cli.md#batch-behaviour"},
     &image_request::allow_truncated, nullptr},
    {request_option::refine, "--refine",
     {'\0', "refine", nullptr, "truer edges: the alpha solved again along the outline (as --refine); slower", nullptr,
      "cli.md#edges"},
     &image_request::refine, nullptr},
    {request_option::decontaminate, "--decontaminate",
     {'\0', "decontaminate", nullptr,
      "edge pixels get their foreground colour, so no old background shows as a fringe (as --decontaminate)", nullptr,
      "cli.md#edges"},
     &image_request::decontaminate, nullptr},
    {request_option::clear_transparent, "--clear-transparent",
     {'\0', "clear_transparent", nullptr,
      "fully transparent pixels black: a far smaller PNG, for the web (as --clear-transparent)", nullptr,
      "cli.md#smaller-files-for-the-web---clear-transparent"},
     &image_request::clear_transparent, nullptr},
};

// The match is exact and case-sensitive, so "Mask" finds nothing. The pointer leads into the
// static table and stays valid; it is null for an unknown name.
const option_row *find_query_row(const std::string &name) {
    for (const option_row &row : k_options)
        if (name == row.query.long_name) return &row;
    return nullptr;
}

// Names are stored in lower case because parse_colour lowers the text before comparing.
struct named_colour {
    const char *name;
    rgb_colour colour;
};

// CSS's basic colour names, with the spellings people also type.
const named_colour k_colour_names[] = {
    {"white", {255, 255, 255}}, {"black", {0, 0, 0}},       {"silver", {192, 192, 192}}, {"gray", {128, 128, 128}},
    {"grey", {128, 128, 128}},  {"red", {255, 0, 0}},       {"maroon", {128, 0, 0}},     {"yellow", {255, 255, 0}},
    {"olive", {128, 128, 0}},   {"lime", {0, 255, 0}},      {"green", {0, 128, 0}},      {"aqua", {0, 255, 255}},
    {"cyan", {0, 255, 255}},    {"teal", {0, 128, 128}},    {"blue", {0, 0, 255}},       {"navy", {0, 0, 128}},
    {"fuchsia", {255, 0, 255}}, {"magenta", {255, 0, 255}}, {"purple", {128, 0, 128}},
};

// Gives 0 to 15, for example 12 for 'c' or 'C', and -1 for any other character, which callers must
// test before doing arithmetic with it.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The step through unsigned char is needed because tolower is undefined for negative values, which
// a plain char above 127 can hold.
std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A whole decimal number from low to high.
std::optional<int> parse_number(const std::string &text, int low, int high) {
    // Nine digits at most, so the largest value, 999999999, fits an int and strtol cannot
    // overflow. The digit check also turns away signs and spaces, which strtol would accept.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    // Base 10 is given explicitly, so "010" is ten and not octal eight.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < low || value > high) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

const char k_colour_spellings[] = "a colour name (white, black, red, ...), #rrggbb, rrggbb or #rgb";

// An option without a row gives "", never null, so the result can go straight into a std::string.
const char *option_name(request_option option, option_spelling spelling) {
    for (const option_row &row : k_options)
        if (row.option == option) return spelling == option_spelling::command_line ? row.command_line : row.query.long_name;
    return "";
}

std::optional<request_option> find_query_option(const std::string &name) {
    const option_row *row = find_query_row(name);
    if (!row) return std::nullopt;
    return row->option;
}

// Stores one query field in request and returns "", or returns the reason and leaves request as it
// was. Flags and the format are judged here; background and jpeg-quality are only stored, and
// apply_image_request parses them later. A field given twice keeps its last value.
std::string read_query_field(const std::string &name, const std::string &value, image_request &request) {
    const option_row *row = find_query_row(name);
    if (!row) {
        std::string known;
        for (const option_row &each : k_options) known += (known.empty() ? "" : ", ") + std::string(each.query.long_name);
        return "unknown parameter '" + name + "' (known: " + known + ")";
    }
    if (row->flag) {
        // flag is an optional: the test below asks whether the value was understood, not whether
        // it was yes. "0" passes and stores false.
        const auto flag = parse_flag(value);
        if (!flag) return name + " takes 1 or 0";
        request.*row->flag = *flag;
    } else if (row->text) {
        // An empty value is one nothing parses, not the default.
        request.*row->text = value.empty() ? "?" : value;
    } else {
        // Writing false for png matters when the field is repeated: format=jpeg followed by
        // format=png ends as a PNG.
        const std::string format = lower(value);
        if (format == "jpeg" || format == "jpg") request.jpeg = true;
        else if (format == "png") request.jpeg = false;
        else return "format takes png or jpeg";
    }
    return "";
}

// The records keep the table's order, so moving a row moves it in whatever lists them.
option_records query_field_records() {
    option_records records;
    for (const option_row &row : k_options) records.push_back(row.query);
    return records;
}

// Tries the names first, then hex digits with or without '#'. "#1af" loses its '#', doubles to
// "11aaff" and gives 17, 170, 255. Text that is neither gives nullopt, the empty string included.
std::optional<rgb_colour> parse_colour(const std::string &text) {
    const std::string name = lower(text);
    for (const named_colour &named : k_colour_names)
        if (name == named.name) return named.colour;
    std::string hex = !text.empty() && text[0] == '#' ? text.substr(1) : text;
    // The list of six characters is built before the assignment, so it still reads the old three.
    if (hex.size() == 3) hex = {hex[0], hex[0], hex[1], hex[1], hex[2], hex[2]};
    if (hex.size() != 6) return std::nullopt;
    std::uint8_t channel[3];
    for (int i = 0; i < 3; ++i) {
        const int high = hex_digit(hex[2 * i]), low = hex_digit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // Two digits give at most 15 * 16 + 15 = 255, so the cast loses nothing.
        channel[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return rgb_colour{channel[0], channel[1], channel[2]};
}

// An empty value counts as yes, so naming a flag in the query without a value switches it on. Case
// does not matter; other words, such as "on", give nullopt rather than no.
std::optional<bool> parse_flag(const std::string &text) {
    const std::string value = lower(text);
    if (value.empty() || value == "1" || value == "true" || value == "yes") return true;
    if (value == "0" || value == "false" || value == "no") return false;
    return std::nullopt;
}

// Checks the options against each other, then carries them into settings; returns "" or the
// reason, worded in the given spelling. Conflicts are found before anything is written, but a bad
// colour or quality is found after settings has partly changed, so settings is not to be used once
// a reason comes back. request.jpeg serves only the conflict check: settings.encoding is not
// touched here.
std::string apply_image_request(const image_request &request, option_spelling spelling,
                                image_job_settings &settings) {
    const auto name = [spelling](request_option option) { return std::string(option_name(option, spelling)); };
    // Empty means the option was not given. An empty query value arrives as "?" instead, so it
    // reaches parse_colour and is refused.
    const bool background = !request.background.empty();
    if (request.mask && background)
        return name(request_option::mask) + " and " + name(request_option::background) + " cannot be used together";
    // The suffix completes the query's wording to "format=jpeg"; the command line's "-o NAME.jpg"
    // already names the format.
    if (request.mask && request.jpeg)
        return name(request_option::mask) + " writes a PNG; it cannot be used with " + name(request_option::format) +
               (spelling == option_spelling::query ? "=jpeg" : "");
    settings.allow_truncated = request.allow_truncated;
    settings.refine = request.refine;
    settings.decontaminate = request.decontaminate;
    settings.clear_transparent = request.clear_transparent;
    // The order of the two tests does not matter, since mask together with a background was
    // refused above.
    settings.kind = request.mask ? output_kind::mask : background ? output_kind::background : output_kind::cutout;
    if (background) {
        const auto colour = parse_colour(request.background);
        if (!colour)
            return name(request_option::background) + " takes " + k_colour_spellings + ", not '" + request.background +
                   "'";
        settings.background = *colour;
    }
    // Without a quality in the request, settings keeps the one it came with. A given one is
    // checked even when the output will not be a JPEG, so "0" or "101" is refused either way.
    if (!request.jpeg_quality.empty()) {
        const auto quality = parse_number(request.jpeg_quality, 1, 100);
        if (!quality)
            return name(request_option::jpeg_quality) + " takes a number from 1 to 100, not '" + request.jpeg_quality +
                   "'";
        settings.jpeg_quality = *quality;
    }
    return "";
}

}  // namespace bgrm_tool
