// SPDX-License-Identifier: MIT
#include "model_recipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace bgrm_tool {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Both bounds are themselves allowed: 16 and 4096 pass, 15 and 4097 are refused. A side of 0 in
// model_recipe stands for none given, and a recipe text cannot spell it out.
constexpr int k_smallest_side = 16;
constexpr int k_largest_side = 4096;
// A recipe is a few hundred bytes; anything far larger is not one.
constexpr std::size_t k_largest_recipe_file = 64 * 1024;

// None of these keys is required: parse_recipe reads a key when it is there and otherwise leaves
// the recipe's default. A new key must be added here as well as read there, or it is reported as
// unknown.
const char *const k_known_keys[] = {"name", "licence", "source", "side", "normalisation",
                                    "output", "channel", "values", "picture"};
// "repo" and "file" are required, the other two optional; read_source decides that, this list just
// says which spellings are known.
const char *const k_hub_keys[] = {"repo", "file", "revision", "sha256"};
const char *const k_package_keys[] = {"registry", "name", "version", "file", "sha256"};

struct named_norm {
    const char *name;
    normalisation norm;
};

// The order matters: imagenet_normalisation() takes the first row, and normalisation_name()
// returns the first row whose numbers are equal. The names are written out again in
// read_normalisation's message, so a new row needs a change there too.
const named_norm k_named_normalisations[] = {
    {"imagenet", {{0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f}}},
    {"mean-0.5-std-1", {{0.5f, 0.5f, 0.5f}, {1.0f, 1.0f, 1.0f}}},
    {"minus-1-to-1", {{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}}},
    {"0-to-1", {{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}}},
};

template <std::size_t N>
std::string listed(const char *const (&items)[N]) {
    std::string text;
    for (const char *item : items) text += (text.empty() ? "" : ", ") + std::string(item);
    return text;
}

template <std::size_t N>
bool is_one_of(const std::string &key, const char *const (&items)[N]) {
    for (const char *item : items)
        if (key == item) return true;
    return false;
}

// A value as a message shows it: its JSON, cut short when long.
std::string shown(const json &value) {
    // Counted in bytes of the JSON text, quotes included: 40 bytes are shown whole, 41 become the
    // first 40 and "...".
    constexpr std::size_t k_longest = 40;
    std::string text = value.dump();
    if (text.size() > k_longest) text = text.substr(0, k_longest) + "...";
    return text;
}

// Upper-case hex digits are refused, so a digest has a single accepted spelling.
bool is_sha256(const std::string &text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Letters, digits, '.', '_' and '-', not starting with '.': safe as a file name.
bool is_plain_name(const std::string &text) {
    // Refusing a leading '.' also rules out "." and "..", and '/' is not among the allowed
    // characters, so the name cannot lead to another directory. The cast below is needed because
    // isalnum is undefined for a negative char.
    if (text.empty() || text[0] == '.' || text.size() > 96) return false;
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

// Splits at the first slash. A second slash lands in the right-hand part, where is_plain_name
// refuses it, so "a/b" passes while "a/b/c", "/b" and "a/" do not.
bool is_hub_repo(const std::string &text) {
    const std::size_t slash = text.find('/');
    return slash != std::string::npos && is_plain_name(text.substr(0, slash)) &&
           is_plain_name(text.substr(slash + 1));
}

// Checks the path part by part, so that it cannot leave the repository: "onnx/model.onnx" passes,
// while "/model.onnx", "a/../b" and "a//b" are refused.
bool is_relative_file(const std::string &text) {
    if (text.empty() || text[0] == '/') return false;
    std::stringstream parts(text);
    std::string part;
    while (std::getline(parts, part, '/'))
        if (part.empty() || part == "." || part == "..") return false;
    return true;
}

// The shortest decimal text that reads back as the same float, as a JSON
// number ("0.485", not 0.48500001430511475).
ordered_json float_number(float value) {
    char text[32];
    // Tries more digits until the text reads back as the same float. For 0.485f one digit gives
    // 0.5, two give 0.48 or 0.49, and three give 0.485, which matches. Nine significant digits are
    // enough for any finite single-precision float, so the loop ends with an exact text.
    for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, double(value));
        if (std::strtof(text, nullptr) == value) break;
    }
    // Parsing the text makes the JSON number from the short decimal, not from the widened float. A
    // value of 1.0f becomes the text "1", an integer in JSON; three_numbers reads it back, as it
    // accepts any kind of number.
    return ordered_json::parse(text);
}

// Collects the mistakes of one recipe text, each a line starting with origin.
class recipe_reader {
public:
    // Mistakes are gathered, not thrown, so that one pass over a recipe can report several. The
    // read functions share one reader, and parse_recipe moves its list out at the end.
    explicit recipe_reader(const std::string &origin) : origin_(origin) {}

    void mistake(const std::string &text) { errors_.push_back(origin_ + ": " + text); }
    std::vector<std::string> &errors() { return errors_; }

    // The key must be present, as at() throws otherwise; callers test contains() first. A value of
    // the wrong type is reported here and comes back as "", which lets callers skip their checks
    // on the content and not report it twice.
    std::string string_field(const json &object, const char *key, const std::string &where) {
        const json &value = object.at(key);
        if (!value.is_string()) {
            mistake(where + "\"" + key + "\" must be a string, not " + shown(value));
            return "";
        }
        return value.get<std::string>();
    }

    // Refuses 3.0 as well as 3.5, since both are floating-point numbers to the JSON library. A
    // negative integer is returned as it is: the lower bound is for the caller to check.
    std::optional<int64_t> integer_field(const json &value, const std::string &what) {
        if (!value.is_number_integer() && !value.is_number_unsigned()) {
            mistake(what + " must be a whole number, not " + shown(value));
            return std::nullopt;
        }
        // Must come before the conversion to int64_t, where a huge unsigned number would turn
        // negative. The parser stores non-negative integers as unsigned, so 2147483648 and above
        // stop here, and callers can narrow a result that is not negative to int without loss.
        if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT32_MAX)) {
            mistake(what + " is out of range: " + shown(value));
            return std::nullopt;
        }
        return value.get<int64_t>();
    }

    std::optional<std::array<float, 3>> three_numbers(const json &value, const std::string &what) {
        if (!value.is_array() || value.size() != 3) {
            mistake(what + " must be three numbers (red, green, blue), not " + shown(value));
            return std::nullopt;
        }
        // The test is made after narrowing to float: 1e39 is finite as a double but infinite as a
        // float, so it is refused.
        std::array<float, 3> out{};
        for (std::size_t c = 0; c < 3; ++c) {
            // Finite as the single-precision float the adaptation uses.
            if (!value[c].is_number() || !std::isfinite(float(value[c].get<double>()))) {
                mistake(what + " must be three finite numbers, not " + shown(value));
                return std::nullopt;
            }
            out[c] = float(value[c].get<double>());
        }
        return out;
    }

    template <std::size_t N>
    bool only_known_keys(const json &object, const char *const (&known)[N], const std::string &where) {
        bool ok = true;
        // Goes on after an unknown key, so that several misspelt keys are reported in one run. The
        // result tells whether all were known; the callers here rely on the recorded mistakes
        // instead.
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (is_one_of(it.key(), known)) continue;
            mistake("unknown key " + where + "\"" + it.key() + "\" (known: " + listed(known) + ")");
            ok = false;
        }
        return ok;
    }

private:
    std::string origin_;
    std::vector<std::string> errors_;
};

// Takes a known name or an object with both "mean" and "std". recipe.norm is written only once the
// whole value has passed, so after a mistake it still holds what it held before, never a new mean
// beside an old std.
void read_normalisation(const json &value, model_recipe &recipe, recipe_reader &reader) {
    if (value.is_string()) {
        const std::optional<normalisation> named = named_normalisation(value.get<std::string>());
        if (named)
            recipe.norm = *named;
        else
            reader.mistake("\"normalisation\": unknown name " + shown(value) +
                           " (known: imagenet, mean-0.5-std-1, minus-1-to-1, 0-to-1, or {\"mean\": [r, g, b], "
                           "\"std\": [r, g, b]})");
        return;
    }
    if (!value.is_object()) {
        reader.mistake("\"normalisation\" must be a name or {\"mean\": [r, g, b], \"std\": [r, g, b]}, not " +
                       shown(value));
        return;
    }
    const char *const keys[] = {"mean", "std"};
    reader.only_known_keys(value, keys, "in \"normalisation\": ");
    if (!value.contains("mean") || !value.contains("std")) {
        reader.mistake("\"normalisation\" needs both \"mean\" and \"std\"");
        return;
    }
    // Both lists are read before either result is looked at, so a bad mean and a bad std are
    // reported together.
    const auto mean = reader.three_numbers(value.at("mean"), "\"normalisation\": \"mean\"");
    const auto std_dev = reader.three_numbers(value.at("std"), "\"normalisation\": \"std\"");
    // The deviations serve as divisors, so zero must not get through. The check sees the narrowed
    // float: 1e-50 passes as finite, becomes 0 as a float and is refused here.
    if (std_dev)
        for (float s : *std_dev)
            if (!(s > 0)) {
                reader.mistake("\"normalisation\": \"std\" must be above 0, not " + shown(value.at("std")));
                return;
            }
    if (mean && std_dev) recipe.norm = {*mean, *std_dev};
}

void read_source(const json &value, model_source &source, recipe_reader &reader) {
    // A size of exactly one together with one of the two names means that a source is either a hub
    // file or a package file, never both. An empty object, or a third key beside them, is refused
    // too.
    if (!value.is_object() || value.size() != 1 || !(value.contains("hub") || value.contains("package"))) {
        reader.mistake("\"source\" must be {\"hub\": {...}} or {\"package\": {...}}, not " + shown(value));
        return;
    }
    const bool hub = value.contains("hub");
    const json &inner = hub ? value.at("hub") : value.at("package");
    const std::string where = hub ? "in \"source\".\"hub\": " : "in \"source\".\"package\": ";
    if (!inner.is_object()) {
        reader.mistake(where + "must be an object, not " + shown(inner));
        return;
    }
    if (hub)
        reader.only_known_keys(inner, k_hub_keys, where);
    else
        reader.only_known_keys(inner, k_package_keys, where);
    // Reads one string into its place in source. A missing key leaves the place untouched and is a
    // mistake only when required; a value of the wrong type leaves it empty.
    auto field = [&](const char *key, std::string &out, bool required) {
        if (!inner.contains(key)) {
            if (required) reader.mistake(where + "\"" + key + "\" is missing");
            return;
        }
        out = reader.string_field(inner, key, where);
    };
    if (hub) {
        field("repo", source.hub_repo, true);
        field("file", source.hub_file, true);
        field("revision", source.hub_revision, false);
        // An empty value here can come from a missing key or a wrong type, which field has already
        // reported; testing for it keeps one slip from giving two messages.
        if (!source.hub_repo.empty() && !is_hub_repo(source.hub_repo))
            reader.mistake(where + "\"repo\" must be ORG/NAME, not \"" + source.hub_repo + "\"");
        if (!source.hub_file.empty() && !is_relative_file(source.hub_file))
            reader.mistake(where + "\"file\" must be a path inside the repository, not \"" + source.hub_file + "\"");
    } else {
        field("registry", source.package_registry, true);
        field("name", source.package_name, true);
        field("version", source.package_version, true);
        field("file", source.package_file, true);
    }
    // Read after the branches because both kinds of source may carry it. It is optional, and its
    // form is checked only when there is one.
    field("sha256", source.sha256, false);
    if (!source.sha256.empty() && !is_sha256(source.sha256))
        reader.mistake(where + "\"sha256\" must be 64 lower-case hex digits, not \"" + source.sha256 + "\"");
}

// A string picks the output by name, a number by its index. output_index keeps its default beside
// a name, and recipe_json and adaptation_key look at the name first.
void read_output(const json &value, model_recipe &recipe, recipe_reader &reader) {
    if (value.is_string()) {
        recipe.output_name = value.get<std::string>();
        if (recipe.output_name.empty()) reader.mistake("\"output\" must not be an empty name");
        return;
    }
    if (!value.is_number()) {
        reader.mistake("\"output\" must be an output's index or name, not " + shown(value));
        return;
    }
    // A fraction such as 1.5 gets past the is_number test above and is reported by integer_field,
    // which then gives no index; hence both branches below ask whether there is one.
    const std::optional<int64_t> index = reader.integer_field(value, "\"output\"");
    if (index && *index < 0)
        reader.mistake("\"output\" must be 0 or more, not " + shown(value));
    else if (index)
        recipe.output_index = int(*index);
}

// names and values run in parallel: the text at position i stands for the value at position i.
// Sharing N makes the compiler refuse lists of different lengths. On a mistake out keeps its
// earlier value.
template <typename T, std::size_t N>
bool read_choice(const json &value, const char *key, const char *const (&names)[N], const T (&values)[N], T &out,
                 recipe_reader &reader) {
    if (value.is_string())
        for (std::size_t i = 0; i < N; ++i)
            if (value.get<std::string>() == names[i]) {
                out = values[i];
                return true;
            }
    reader.mistake("\"" + std::string(key) + "\" must be one of " + listed(names) + ", not " + shown(value));
    return false;
}

// Keys repeated within one object, which json parsing alone would let the
// last one win.
std::vector<std::string> repeated_keys(const std::string &text) {
    // A stack with one set of keys for each object still open, so a key counts as repeated only
    // within its own object: {"a": {"b": 1}, "b": 2} has none, while {"side": 320, "side": 1024}
    // gives "side". A key written three times is listed twice.
    std::vector<std::set<std::string>> seen;
    std::vector<std::string> repeated;
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json &parsed) {
        if (event == json::parse_event_t::object_start) seen.emplace_back();
        if (event == json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
        if (event == json::parse_event_t::key && !seen.empty() && !seen.back().insert(parsed.get<std::string>()).second)
            repeated.push_back(parsed.get<std::string>());
        // True keeps the value in the parse; the callback is here to watch, not to filter.
        return true;
    };
    // Run for the callback's effect on repeated, so the parsed value itself is not used. The false
    // makes bad JSON give a discarded value instead of an exception; parse_recipe calls this only
    // after its own parse of the text has succeeded.
    const json parsed = json::parse(text, watch, false);
    (void)parsed;
    return repeated;
}

// "line L, column C" of a byte offset.
std::string position_text(const std::string &text, std::size_t byte) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Compares the numbers, not how they were written, so a recipe that spells out the mean and std of
// a named normalisation is written back under that name. "" means that no row is equal.
std::string normalisation_name(const normalisation &norm) {
    for (const named_norm &named : k_named_normalisations)
        if (named.norm == norm) return named.name;
    return "";
}

// Hexadecimal floating point is exact, so two floats that differ in their last bit give different
// texts, which a rounded decimal might not.
std::string float_bits(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%a", double(value));
    return text;
}

// Each pair of arrays is matched by position for read_choice: "probability" goes with false and
// "logits" with true, the value stored in recipe.logits. recipe_json and adaptation_key write the
// same words by hand, so a change here must be made there too.
const char *const k_value_names[] = {"probability", "logits"};
const bool k_value_flags[] = {false, true};
const char *const k_picture_names[] = {"object", "portrait"};
const check_picture k_pictures[] = {check_picture::object, check_picture::portrait};

}  // namespace

// Relies on "imagenet" being the first row of the table.
normalisation imagenet_normalisation() { return k_named_normalisations[0].norm; }

std::optional<normalisation> named_normalisation(const std::string &name) {
    for (const named_norm &named : k_named_normalisations)
        if (name == named.name) return named.norm;
    return std::nullopt;
}

// Text that is not JSON, or not an object, returns at once with a single mistake. Past that point
// each field is checked on its own and the mistakes pile up. Accepted fields are written straight
// into out.recipe even when others fail, so a caller must look at errors before it uses the
// recipe.
recipe_parse parse_recipe(const std::string &text, const std::string &origin) {
    recipe_parse out;
    recipe_reader reader(origin);
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error &e) {
        std::string what = e.what();
        // The library's message begins with its own tag and position. The text is cut to start at
        // "syntax error", because the position is given by position_text; if those words are not
        // found, the message is kept whole.
        const std::size_t colon = what.find("syntax error");
        // The library counts the byte from 1 and position_text from 0, hence the minus one; a byte
        // of 0 is kept from wrapping round to a huge offset.
        reader.mistake("not valid JSON at " + position_text(text, e.byte ? e.byte - 1 : 0) + ": " +
                       (colon == std::string::npos ? what : what.substr(colon)));
        out.errors = std::move(reader.errors());
        return out;
    } catch (const json::exception &e) {
        // A number too large for a double, and the like: no position is known.
        std::string what = e.what();
        // Drops the bracketed exception tag in front of the message, with the two characters "] "
        // that close it. A number such as 1e999 ends up here.
        const std::size_t bracket = what.find("] ");
        reader.mistake("not valid JSON: " + (bracket == std::string::npos ? what : what.substr(bracket + 2)));
        out.errors = std::move(reader.errors());
        return out;
    }
    if (!doc.is_object()) {
        reader.mistake("a recipe must be a JSON object, not " + shown(doc));
        out.errors = std::move(reader.errors());
        return out;
    }
    for (const std::string &key : repeated_keys(text)) reader.mistake("key \"" + key + "\" is given more than once");
    reader.only_known_keys(doc, k_known_keys, "");

    model_recipe &recipe = out.recipe;
    if (doc.contains("name")) {
        recipe.name = reader.string_field(doc, "name", "");
        // The type is tested again because string_field returns "" for a value that is not a
        // string, and that would be reported a second time as a bad name. A name given as "" is a
        // string and is refused here.
        if (doc.at("name").is_string() && !is_plain_name(recipe.name))
            reader.mistake("\"name\" must be letters, digits, '.', '_' and '-' (not starting with '.'), not " +
                           shown(doc.at("name")));
    }
    if (doc.contains("licence")) recipe.licence = reader.string_field(doc, "licence", "");
    if (doc.contains("source")) read_source(doc.at("source"), recipe.source, reader);
    if (doc.contains("side")) {
        // Three outcomes: no value, as integer_field has reported it; a value out of bounds,
        // reported here; or a good one, stored. The narrowing to int is safe after the bounds
        // check.
        const std::optional<int64_t> side = reader.integer_field(doc.at("side"), "\"side\"");
        if (side && (*side < k_smallest_side || *side > k_largest_side))
            reader.mistake("\"side\" must lie between " + std::to_string(k_smallest_side) + " and " +
                           std::to_string(k_largest_side) + ", not " + shown(doc.at("side")));
        else if (side)
            recipe.side = int(*side);
    }
    if (doc.contains("normalisation")) read_normalisation(doc.at("normalisation"), recipe, reader);
    if (doc.contains("output")) read_output(doc.at("output"), recipe, reader);
    if (doc.contains("channel")) {
        const std::optional<int64_t> channel = reader.integer_field(doc.at("channel"), "\"channel\"");
        // A negative channel in model_recipe means that none was chosen. A text cannot say so with
        // -1; it leaves the key out.
        if (channel && *channel < 0)
            reader.mistake("\"channel\" must be 0 or more, not " + shown(doc.at("channel")));
        else if (channel)
            recipe.channel = int(*channel);
    }
    if (doc.contains("values")) read_choice(doc.at("values"), "values", k_value_names, k_value_flags, recipe.logits, reader);
    if (doc.contains("picture"))
        read_choice(doc.at("picture"), "picture", k_picture_names, k_pictures, recipe.picture, reader);
    out.errors = std::move(reader.errors());
    return out;
}

// Writes a text that parse_recipe can read back. Unset fields are left out rather than written as
// their inner markers, since "side": 0 or "channel": -1 would be refused on reading. ordered_json
// keeps the keys in the order they are set here, so equal recipes give equal text.
std::string recipe_json(const model_recipe &recipe) {
    ordered_json doc;
    if (!recipe.name.empty()) doc["name"] = recipe.name;
    if (!recipe.licence.empty()) doc["licence"] = recipe.licence;
    const model_source &s = recipe.source;
    if (!s.hub_repo.empty()) {
        ordered_json hub;
        hub["repo"] = s.hub_repo;
        hub["file"] = s.hub_file;
        if (!s.hub_revision.empty()) hub["revision"] = s.hub_revision;
        if (!s.sha256.empty()) hub["sha256"] = s.sha256;
        doc["source"]["hub"] = hub;
    } else if (!s.package_registry.empty()) {
        ordered_json package;
        package["registry"] = s.package_registry;
        package["name"] = s.package_name;
        package["version"] = s.package_version;
        package["file"] = s.package_file;
        if (!s.sha256.empty()) package["sha256"] = s.sha256;
        doc["source"]["package"] = package;
    }
    if (recipe.side) doc["side"] = recipe.side;
    // A name is preferred to the numbers; the arrays are written only when no named normalisation
    // is equal.
    const std::string norm_name = normalisation_name(recipe.norm);
    if (!norm_name.empty()) {
        doc["normalisation"] = norm_name;
    } else {
        ordered_json norm;
        for (int c = 0; c < 3; ++c) {
            norm["mean"].push_back(float_number(recipe.norm.mean[c]));
            norm["std"].push_back(float_number(recipe.norm.std[c]));
        }
        doc["normalisation"] = norm;
    }
    if (recipe.output_name.empty())
        doc["output"] = recipe.output_index;
    else
        doc["output"] = recipe.output_name;
    if (recipe.channel >= 0) doc["channel"] = recipe.channel;
    doc["values"] = recipe.logits ? "logits" : "probability";
    doc["picture"] = recipe.picture == check_picture::portrait ? "portrait" : "object";
    return doc.dump(2) + "\n";
}

// Builds a text from the fields that say how the model is fed and its output read. The name,
// licence and source are left out, so two recipes that differ only in those share a key. Any new
// field that changes the adaptation must be added, or different adaptations would get the same
// key.
std::string adaptation_key(const model_recipe &recipe) {
    std::string key = "side=" + std::to_string(recipe.side) + ";mean=";
    for (int c = 0; c < 3; ++c) key += float_bits(recipe.norm.mean[c]) + (c < 2 ? "," : ";std=");
    for (int c = 0; c < 3; ++c) key += float_bits(recipe.norm.std[c]) + (c < 2 ? "," : ";");
    // The JSON quotes keep a name apart from an index and from the rest of the key: index 0 gives
    // output=#0, an output named "#0" gives output="#0", and a quote inside a name is escaped.
    key += recipe.output_name.empty() ? "output=#" + std::to_string(recipe.output_index)
                                      : "output=" + json(recipe.output_name).dump();
    key += ";channel=" + std::to_string(recipe.channel);
    key += std::string(";values=") + (recipe.logits ? "logits" : "probability");
    key += std::string(";picture=") + (recipe.picture == check_picture::portrait ? "portrait" : "object");
    return key;
}

// True for a recipe that asks for nothing beyond the plain case: side unset or 320, ImageNet
// normalisation, the first output by index, no channel chosen and probabilities as values. The
// picture is not looked at, so a portrait recipe can pass.
bool is_contract_recipe(const model_recipe &recipe) {
    return (recipe.side == 0 || recipe.side == 320) && recipe.norm == imagenet_normalisation() &&
           recipe.output_index == 0 && recipe.output_name.empty() && recipe.channel < 0 && !recipe.logits;
}

bool is_plain_recipe_name(const std::string &name) { return is_plain_name(name); }

// Appends to the whole file name, extension included: "isnet.onnx" gives "isnet.onnx.recipe.json",
// so models that differ only in extension have separate sidecars.
std::string sidecar_path(const std::string &model_path) { return model_path + ".recipe.json"; }

// nullopt means that there is no such file, and nothing else. Any other failure comes back as a
// recipe_parse with an error, so a sidecar that exists but cannot be read is not taken for a
// missing one.
std::optional<recipe_parse> read_recipe_file(const std::string &path) {
    auto failed = [&](const std::string &why) {
        recipe_parse out;
        out.errors.push_back(path + ": " + why);
        return out;
    };
    // Non-blocking, so that a FIFO planted as a sidecar cannot hold the run.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return failed(std::string("cannot be read: ") + std::strerror(errno));
    }
    struct stat st {};
    std::string text;
    std::string error;
    // Asks about the open descriptor, not the path, so the file checked is the one read even if
    // the path is replaced meanwhile. The branches record an error instead of returning, so that
    // all of them reach the close below.
    if (::fstat(fd, &st) != 0) {
        error = std::string("cannot be read: ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = "is not a regular file";
    } else if (std::size_t(st.st_size) > k_largest_recipe_file) {
        error = "is larger than a recipe can be (" + std::to_string(k_largest_recipe_file / 1024) + " KiB)";
    } else {
        // The loop keeps a limit of its own because the file may grow after fstat. The size is
        // tested before each append, so the text holds at most 65536 + 4096 = 69632 bytes.
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() <= k_largest_recipe_file)
            text.append(buffer, std::size_t(got));
        if (got < 0) error = std::string("cannot be read: ") + std::strerror(errno);
    }
    ::close(fd);
    if (!error.empty()) return failed(error);
    // The path serves as the origin, so each mistake in the text starts with the file it was found
    // in.
    return parse_recipe(text, path);
}

}  // namespace bgrm_tool
