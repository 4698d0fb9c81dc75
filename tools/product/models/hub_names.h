// SPDX-License-Identifier: MIT
// The names the model hub's protocol and cache are made of, and the checks
// every one of them passes before it becomes part of a URL or a path: what a
// user gives (a repository, a file, a revision) and what a hub answers (a
// commit, a SHA-256), so that neither can reach outside the cache.
#ifndef BGRM_TOOLS_HUB_NAMES_H
#define BGRM_TOOLS_HUB_NAMES_H

#include <string>

namespace bgrm_tool {

// Each returns "" when the value is good, otherwise why not (a phrase such as
// "the repository 'a/../b' is not ORG/NAME ...").
//
// A repository is ORG/NAME, each part of letters, digits, '-', '_' and '.',
// neither beginning nor ending with '-' or '.', without "--" or "..", at
// most 96 characters in all (the hub's own rules; "--" would make the cache
// folder's name ambiguous).
std::string repository_problem(const std::string &repo);
// A file is a relative path of parts made of letters, digits and "._+-",
// none of them "." or "..".
std::string file_path_problem(const std::string &path);
// A revision is a branch, a tag or a commit: parts of letters, digits and
// "._-" separated by '/', none of them "." or ".." (refs/pr/1 is one).
std::string revision_problem(const std::string &revision);

// A commit as the hub names it: 40 lower-case hexadecimal digits.
bool is_commit(const std::string &text);
// A SHA-256 as the hub names a stored file: 64 lower-case hexadecimal digits.
bool is_sha256(const std::string &text);

// An ETag or X-Linked-Etag as a bare value: without a weak "W/" prefix and
// without its quotes.
std::string etag_value(std::string header);

// The repository's folder in the cache: "models--ORG--NAME".
std::string repository_folder(const std::string &repo);

// What a snapshot's entry for path holds: the blob, relative to the entry's
// own directory ("../../blobs/SHA" for a file at the snapshot's top, one
// "../" more for each directory in path).
std::string blob_link_target(const std::string &path, const std::string &sha256);

// URL encoding of a revision (every '/' escaped, as the hub expects) and of a
// file path (its '/' kept).
std::string url_encoded_revision(const std::string &revision);
std::string url_encoded_path(const std::string &path);

// A value from a hub or a user as it may appear in a message: at most 80
// characters, control characters and bytes beyond ASCII as \xHH.
std::string shown_value(const std::string &text);

}  // namespace bgrm_tool

#endif
