// SPDX-License-Identifier: MIT
// Bytes read at offsets, a few at a time: the way the tool looks into an
// input (its structure, its headers) without ever holding the whole file,
// which may be huge or sparse. The same parsers run over bytes in memory.
#ifndef BGRM_TOOLS_BYTE_SOURCE_H
#define BGRM_TOOLS_BYTE_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "owned_fd.h"

namespace bgrm_tool {

class byte_source {
public:
    virtual ~byte_source() = default;
    virtual std::uint64_t size() const = 0;
    // Up to n bytes from offset at into out; how many were read (fewer only
    // at the end, or when the file cannot be read).
    virtual std::size_t read(std::uint64_t at, std::uint8_t *out, std::size_t n) const = 0;

    bool read_exactly(std::uint64_t at, std::uint8_t *out, std::size_t n) const { return read(at, out, n) == n; }

    // The first offset at or after at that may hold a byte other than zero:
    // a sparse file's holes read as zeros and need not be read at all.
    virtual std::uint64_t data_from(std::uint64_t at) const { return at; }
};

class memory_source final : public byte_source {
public:
    memory_source(const std::uint8_t *bytes, std::size_t size) : bytes_(bytes), size_(size) {}
    std::uint64_t size() const override { return size_; }
    std::size_t read(std::uint64_t at, std::uint8_t *out, std::size_t n) const override;

private:
    const std::uint8_t *bytes_;
    std::size_t size_;
};

// A regular file, open for reading while this lives. One that cannot be
// opened (or is no regular file) reads as empty; error() says why.
class file_source final : public byte_source {
public:
    explicit file_source(const std::string &path);

    bool is_open() const { return fd_.valid(); }
    int error() const { return error_; }  // errno of a failed open or read, else 0
    std::uint64_t size() const override { return size_; }
    std::size_t read(std::uint64_t at, std::uint8_t *out, std::size_t n) const override;
    std::uint64_t data_from(std::uint64_t at) const override;

private:
    owned_fd fd_;
    std::uint64_t size_ = 0;
    mutable int error_ = 0;
};

// Forward reading through a source in blocks, for parsers that look at one
// byte after another: its memory is one block, whatever the file's size.
class byte_scanner {
public:
    explicit byte_scanner(const byte_source &source);

    std::uint64_t size() const { return source_.size(); }
    // The byte at offset, or -1 past the end.
    int at(std::uint64_t offset);
    // The first offset at or after from that holds value, or size() when none does.
    std::uint64_t find(std::uint8_t value, std::uint64_t from);

private:
    bool holds(std::uint64_t offset) const;
    bool load(std::uint64_t offset);

    const byte_source &source_;
    std::vector<std::uint8_t> block_;
    std::uint64_t block_start_ = 0;
    std::size_t block_size_ = 0;
};

}  // namespace bgrm_tool

#endif
