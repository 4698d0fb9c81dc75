// SPDX-License-Identifier: MIT
#include "exif_orientation.h"

#include <cstring>
#include <vector>

namespace bgrm_tool {

namespace {

// Finds a JPEG's orientation by stepping through its marker segments to the EXIF block and then
// through that block's first directory. jpeg_exif_orientation reads four bytes at each step and
// loads a payload only for an APP1 segment; the first one with the Exif prefix goes to
// tiff_block_orientation, whose answer is final. That function reads the directory through
// tiff_reader, which checks each access against the block's size. Whatever is absent, cut short or
// malformed comes out as k_upright.
constexpr std::uint16_t k_orientation_tag = 0x0112;
constexpr std::uint16_t k_type_short = 3;
constexpr std::size_t k_entry_size = 12;
const char k_exif_prefix[6] = {'E', 'x', 'i', 'f', '\0', '\0'};

// Reads 16- and 32-bit values in the block's byte order, inside its bounds.
class tiff_reader {
public:
    tiff_reader(const std::uint8_t *data, std::size_t size, bool big_endian)
        : data_(data), size_(size), big_endian_(big_endian) {}

    bool u16(std::size_t at, std::uint16_t &value) const {
        // The first test keeps size_ - at from wrapping when an offset taken from the file points
        // past the block.
        if (at > size_ || size_ - at < 2) return false;
        const std::uint8_t *p = data_ + at;
        value = big_endian_ ? std::uint16_t(p[0] << 8 | p[1]) : std::uint16_t(p[1] << 8 | p[0]);
        return true;
    }

    bool u32(std::size_t at, std::uint32_t &value) const {
        std::uint16_t first = 0, second = 0;
        if (!u16(at, first) || !u16(at + 2, second)) return false;
        value = big_endian_ ? (std::uint32_t(first) << 16 | second) : (std::uint32_t(second) << 16 | first);
        return true;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    bool big_endian_;
};

int valid_or_upright(std::uint16_t value) { return value >= 1 && value <= 8 ? value : k_upright; }

// The tag in the first directory of an EXIF block: a TIFF header, then the
// directories it points to.
int tiff_block_orientation(const std::uint8_t *data, std::size_t size) {
    if (size < 8) return k_upright;
    bool big_endian;
    if (data[0] == 'I' && data[1] == 'I' && data[2] == 42 && data[3] == 0)
        big_endian = false;
    else if (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42)
        big_endian = true;
    else
        return k_upright;

    const tiff_reader tiff(data, size, big_endian);
    std::uint32_t directory = 0;
    std::uint16_t entries = 0;
    if (!tiff.u32(4, directory) || !tiff.u16(directory, entries)) return k_upright;
    for (std::size_t i = 0; i < entries; ++i) {
        // Entries follow the directory's two-byte count: with the directory at 8, entry 0 is at 10
        // and entry 1 at 22.
        const std::size_t entry = std::size_t(directory) + 2 + i * k_entry_size;
        std::uint16_t tag = 0, type = 0, value = 0;
        std::uint32_t count = 0;
        if (!tiff.u16(entry, tag) || !tiff.u16(entry + 2, type) || !tiff.u32(entry + 4, count)) return k_upright;
        if (tag != k_orientation_tag) continue;
        // A single 16-bit value lies in the first two bytes of the entry's four-byte value field,
        // in either byte order, so it is read at entry + 8 without following an offset.
        if (type != k_type_short || count != 1 || !tiff.u16(entry + 8, value)) return k_upright;
        return valid_or_upright(value);
    }
    return k_upright;
}

}  // namespace

int jpeg_exif_orientation(const byte_source &file) {
    std::uint8_t header[4];
    if (!file.read_exactly(0, header, 2) || header[0] != 0xFF || header[1] != 0xD8) return k_upright;
    for (std::uint64_t at = 2; file.read_exactly(at, header, 4);) {
        if (header[0] != 0xFF) return k_upright;
        const std::uint8_t marker = header[1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        // Markers without a length: TEM and the restart markers.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        // Start of scan or end of image: no EXIF comes after them.
        if (marker == 0xDA || marker == 0xD9) return k_upright;
        // The length counts its own two bytes but not the marker's. A segment at 2 with length 16
        // has a 14-byte payload at 6, and the next marker is at 2 + 2 + 16 = 20.
        const std::size_t length = std::size_t(header[2]) << 8 | header[3];
        if (length < 2) return k_upright;
        if (marker == 0xE1 && length - 2 >= sizeof k_exif_prefix) {
            std::vector<std::uint8_t> payload(length - 2);
            if (!file.read_exactly(at + 4, payload.data(), payload.size())) return k_upright;
            // APP1 also carries other data, such as XMP; a payload without the prefix is passed
            // over and the walk goes on.
            if (std::memcmp(payload.data(), k_exif_prefix, sizeof k_exif_prefix) == 0)
                return tiff_block_orientation(payload.data() + sizeof k_exif_prefix,
                                              payload.size() - sizeof k_exif_prefix);
        }
        at += 2 + length;
    }
    return k_upright;
}

}  // namespace bgrm_tool
