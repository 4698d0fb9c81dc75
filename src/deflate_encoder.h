// SPDX-License-Identifier: MIT
// The zlib stream of stb_image_write's compressor, byte for byte, built as
// the bytes arrive instead of from one buffer holding them all.
#ifndef BGRM_DEFLATE_ENCODER_H
#define BGRM_DEFLATE_ENCODER_H

#include <cstddef>
#include <cstdint>

namespace bgrm {

// Where a stream's bytes go, in order, in pieces of any size.
class byte_sink {
public:
    virtual bool put(const uint8_t *bytes, size_t count) = 0;  // false on failure

protected:
    ~byte_sink() = default;
};

// The zlib header 78 5E and one final block with the fixed Huffman codes,
// without the Adler-32 trailer, exactly as stbi_zlib_compress writes it at
// quality 8: the same hash of three bytes into 16384 buckets, each keeping at
// most 16 positions (halved to the newest 8 when full), a match taken when it
// is at least 3 long and not shorter than a newer one, only the positions
// where a symbol starts entered, and the same one-step lazy test.
//
// The bytes of the stream go to the sink as they are made, in pieces. Once
// more of them are out than the stored form of the input would take, the
// encoder stops, since stb then writes the stored form instead.
class deflate_encoder {
public:
    deflate_encoder() = default;
    ~deflate_encoder();
    deflate_encoder(const deflate_encoder &) = delete;
    deflate_encoder &operator=(const deflate_encoder &) = delete;

    // Prepares for input_bytes bytes (below 2^31) in all. False when its
    // memory cannot be allocated.
    bool start(size_t input_bytes, byte_sink *sink);
    // Takes the next bytes of the input. False when the sink failed.
    bool add(const uint8_t *bytes, size_t count);
    // Encodes what is left once all the input was added. False when the sink failed.
    bool finish();

    // True once the stream is known to come out longer than stb allows,
    // that is longer than the stored form: the input then goes out stored
    // (stored_stream) and what this encoder made is dropped.
    bool stored_is_shorter() const { return gave_up_; }

private:
    struct match {
        long length;    // below 3: none
        long position;  // absolute
    };

    void encode_available(bool all_in);
    match longest_match(unsigned bucket_index, long at, long limit, long shorter_than, long oldest) const;
    void prefetch(unsigned bucket_index) const;
    void remember(unsigned bucket_index, long at);
    void put_bits(uint64_t bits, int count);
    bool flush_bytes();
    void make_room();

    byte_sink *sink_ = nullptr;
    size_t input_bytes_ = 0;
    size_t stored_bytes_ = 0;  // the stored form's length, header included

public:
    // The positions entered under one hash, oldest first (at most 16, as
    // stb keeps them), each with the sixteen input bytes found there, so
    // that most candidates are judged without a look into the window.
    struct bucket {
        int32_t positions[16];
        alignas(16) uint8_t heads[16][16];  // at 64 bytes: each head on a vector's boundary
    };

private:
    void *bucket_block_ = nullptr;  // the allocation the buckets are aligned in
    bucket *buckets_ = nullptr;
    uint8_t *counts_ = nullptr;  // entries in each bucket

    uint8_t *window_ = nullptr;  // input bytes base_ .. filled_, absolute positions
    long base_ = 0;
    long filled_ = 0;
    long next_ = 0;  // the next input byte to encode
    match cached_{0, 0};  // the longest match at next_, found by the lazy test
    bool cached_valid_ = false;

    uint64_t bits_ = 0;
    int bit_count_ = 0;
    uint8_t *out_ = nullptr;
    size_t out_used_ = 0;
    size_t out_flushed_ = 0;  // bytes already handed to the sink
    bool failed_ = false;
    bool gave_up_ = false;
};

// The stored form of a zlib stream as stb writes it: the header 78 5E, then
// blocks of at most 32767 bytes, each after its 5-byte block header (the
// last one marked final), without the Adler-32 trailer.
class stored_stream {
public:
    stored_stream(size_t input_bytes, byte_sink *sink) : left_(input_bytes), sink_(sink) {}
    bool start();
    bool add(const uint8_t *bytes, size_t count);

private:
    size_t left_;
    size_t block_left_ = 0;
    byte_sink *sink_;
};

}  // namespace bgrm

#endif
