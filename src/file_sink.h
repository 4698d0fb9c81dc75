// SPDX-License-Identifier: MIT
// Bytes on their way into a file descriptor, with room to go back: the PNG
// writer learns the length of its data chunk, which precedes the data, only
// at the end, and may have to replace the data by their stored form.
#ifndef BGRM_FILE_SINK_H
#define BGRM_FILE_SINK_H

#include <cstddef>
#include <cstdint>

namespace bgrm {

// A regular file is written piece by piece as the bytes come and gone back
// over with positioned writes. Anything else (a FIFO, a device) cannot seek,
// so it gets every byte in one go at the end, held in memory until then.
class file_sink {
public:
    explicit file_sink(int fd) : fd_(fd) {}
    ~file_sink();
    file_sink(const file_sink &) = delete;
    file_sink &operator=(const file_sink &) = delete;

    bool start();  // false when out of memory
    bool put(const uint8_t *bytes, size_t count);
    // The next byte put goes to offset (not beyond the bytes put so far).
    void rewind(size_t offset);
    // Replaces bytes already put, from offset on.
    bool patch(size_t offset, const uint8_t *bytes, size_t count);
    // Writes what is held and ends the file after the last byte put.
    bool finish();

private:
    bool flush();
    bool grow(size_t needed);

    int fd_;
    bool holding_ = false;  // the file cannot seek: everything stays in buffer_
    uint8_t *buffer_ = nullptr;
    size_t capacity_ = 0;
    size_t used_ = 0;
    size_t written_ = 0;  // offset of buffer_[0]: the bytes before it are in the file
    size_t file_end_ = 0;  // the most bytes the file has held
};

}  // namespace bgrm

#endif
