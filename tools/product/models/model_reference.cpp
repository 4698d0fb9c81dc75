// SPDX-License-Identifier: MIT
#include "model_reference.h"

#include <cstring>

#include "hub_names.h"
#include "model_recipe.h"

namespace bgrm_tool {

// Sorts the text given for a model into a name, a hub reference or a file path, and turns a
// reference back into text for messages. The hub prefix is tested first, then the rule for names;
// whatever is left counts as a path. A fault comes back in the result's error beside a partly
// filled reference, so a caller checks error before it uses the parts.
const char k_hub_reference_prefix[] = "hf:";

namespace {

const char k_model_extension[] = ".onnx";

bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The extension decides between a name and a file: "isnet" is a name, while "isnet.onnx" has only
// allowed characters too but is a path.
bool reads_as_name(const std::string &text) { return is_plain_recipe_name(text) && !ends_with(text, k_model_extension); }

// hf:ORG/NAME[/FILE][@REVISION]: the revision runs from the first '@' (no
// repository or file name holds one) and may hold '/' (refs/pr/1).
reference_parse parse_hub_reference(const std::string &text) {
    reference_parse parsed;
    model_reference &ref = parsed.reference;
    ref.kind = reference_kind::hub;
    ref.text = text;
    std::string rest = text.substr(std::strlen(k_hub_reference_prefix));
    const std::size_t at = rest.find('@');
    // The revision is cut off before any '/' is looked for, so that its own slashes cannot be
    // taken for the start of a file.
    if (at != std::string::npos) {
        ref.hub.revision = rest.substr(at + 1);
        ref.revision_given = true;
        rest.resize(at);
        if (const std::string problem = revision_problem(ref.hub.revision); !problem.empty()) {
            parsed.error = problem;
            return parsed;
        }
    }
    const std::size_t org_end = rest.find('/');
    // "a/b/onnx/m.onnx" gives the repository "a/b" and the path "onnx/m.onnx"; with no second '/',
    // name_end stays npos and the whole rest is the repository.
    const std::size_t name_end = org_end == std::string::npos ? std::string::npos : rest.find('/', org_end + 1);
    ref.hub.repo = rest.substr(0, name_end);
    if (name_end != std::string::npos) ref.hub.path = rest.substr(name_end + 1);
    if (const std::string problem = repository_problem(ref.hub.repo); !problem.empty()) {
        parsed.error = problem + " (a hub reference is hf:ORG/NAME[/FILE][@REVISION])";
        return parsed;
    }
    // "a/b/" has a second '/', so its empty path is checked, while "a/b" names no file and passes.
    if (name_end != std::string::npos) {
        if (const std::string problem = file_path_problem(ref.hub.path); !problem.empty()) parsed.error = problem;
    }
    return parsed;
}

}  // namespace

reference_parse parse_model_reference(const std::string &text) {
    if (text.rfind(k_hub_reference_prefix, 0) == 0) return parse_hub_reference(text);
    reference_parse parsed;
    parsed.reference.text = text;
    if (reads_as_name(text)) {
        parsed.reference.kind = reference_kind::name;
        parsed.reference.name = text;
    } else {
        parsed.reference.kind = reference_kind::path;
        parsed.reference.path = text;
        if (text.empty()) parsed.error = "an empty model reference";
    }
    return parsed;
}

std::string shown_reference(const model_reference &reference) {
    switch (reference.kind) {
    case reference_kind::name: return reference.name;
    case reference_kind::hub: {
        std::string shown = k_hub_reference_prefix + reference.hub.repo;
        if (!reference.hub.path.empty()) shown += "/" + reference.hub.path;
        if (reference.revision_given) shown += "@" + reference.hub.revision;
        return shown;
    }
    case reference_kind::path: break;
    }
    return reference.path;
}

}  // namespace bgrm_tool
