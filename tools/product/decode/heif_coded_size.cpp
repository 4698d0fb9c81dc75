// SPDX-License-Identifier: MIT
#include "heif_coded_size.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace bgrm_tool {

namespace {

// Works out the largest frame that decoding a HEIF file's primary image takes, from the codecs'
// own headers and without decoding pixels. heif_reader loads the 'meta' box, records its items,
// references, properties and locations, and only then goes from the primary image and its
// auxiliaries through derived images down to the coded ones. A coded item's sequence headers are
// read from its configuration and from its data. The first failure is kept in error_ and ends the
// reading. The readers kept for properties and 'idat' point into meta_, so that buffer must stay
// unchanged once it is filled.
constexpr std::uint32_t fourcc(const char (&name)[5]) {
    return std::uint32_t(std::uint8_t(name[0])) << 24 | std::uint32_t(std::uint8_t(name[1])) << 16 |
           std::uint32_t(std::uint8_t(name[2])) << 8 | std::uint32_t(std::uint8_t(name[3]));
}

// libheif reads the whole 'meta' box too; real ones are kilobytes, a few
// megabytes with a large colour profile.
constexpr std::uint64_t k_largest_meta = 64 * 1024 * 1024;
// The decoder reads every parameter set and sequence header of an item,
// in its configuration and in its data, and the last one it meets sets the
// frame: so all are read here, the data walked unit by unit. Real images
// have a handful of units; a walk past this many is refused.
constexpr int k_most_units = 4096;
// A sequence parameter set or sequence header is a few dozen bytes.
constexpr std::size_t k_largest_header = 64 * 1024;
// Derived images (grids, overlays, identities) nest at most this deep.
constexpr int k_deepest_derivation = 8;
// Coded data beyond this for an image is no compression libheif's codecs
// make (lossless 4:4:4 at 16 bits stays under it), only a length that points
// into a huge or sparse file, which libheif would read into memory whole.
constexpr std::uint64_t k_coded_bytes_per_pixel = 8;
// Room on top of the rate per pixel, for small images: 16 × 16 pixels would get only 2048 bytes
// from the rate alone.
constexpr std::uint64_t k_coded_bytes_slack = 1024 * 1024;

struct frame {
    std::uint32_t width = 0, height = 0;
    // Widened before the multiplication, since two 32-bit sides can overflow 32 bits.
    std::uint64_t area() const { return std::uint64_t(width) * height; }
};

// Big-endian fields from bytes in memory; past the end every read gives 0
// and ok() turns false.
class field_reader {
public:
    field_reader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    bool ok() const { return ok_; }
    std::size_t offset() const { return at_; }
    // After a failed read this is 0, so a loop or length check that relies on it stops as well.
    std::size_t left() const { return ok_ ? size_ - at_ : 0; }
    const std::uint8_t *here() const { return data_ + at_; }

    std::uint64_t number(std::size_t bytes) {
        // at_ never passes size_, so the subtraction cannot wrap. A width of 0 bytes succeeds with
        // the value 0, which read_locations needs for fields the file declares as absent.
        if (!ok_ || bytes > size_ - at_) {
            ok_ = false;
            return 0;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | data_[at_++];
        return value;
    }
    std::uint32_t u8() { return std::uint32_t(number(1)); }
    std::uint32_t u16() { return std::uint32_t(number(2)); }
    std::uint32_t u32() { return std::uint32_t(number(4)); }
    void skip(std::size_t bytes) {
        if (!ok_ || bytes > size_ - at_) ok_ = false;
        else at_ += bytes;
    }
    // A version and flags, as every full box begins.
    std::uint32_t full_box_version(std::uint32_t *flags = nullptr) {
        // The version is the top byte and the flags are the lower three: 0x02000001 is version 2
        // with flags 1.
        const std::uint32_t word = u32();
        if (flags) *flags = word & 0xFFFFFF;
        return word >> 24;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// Bits, first bit first, as codec headers store them.
class bit_reader {
public:
    bit_reader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    bool ok() const { return ok_; }
    // From the byte 0xB0 (10110000) bits(3) gives 101, which is 5. Counts above 64 serve only to
    // skip: the early bits are shifted out of the value, but the position moves by the full count.
    std::uint64_t bits(int count) {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_ >= size_ * 8) {
                ok_ = false;
                return 0;
            }
            value = value << 1 | ((data_[at_ / 8] >> (7 - at_ % 8)) & 1);
            ++at_;
        }
        return value;
    }
    // The exponential-Golomb number of HEVC (ue(v)) and AV1 (uvlc()).
    std::uint64_t golomb() {
        int zeros = 0;
        // Counts the zeros before the first 1 bit; as many bits follow it. For 00101 there are two
        // zeros, then the bits 01, so the result is 4 - 1 + 1 = 4. More than 32 zeros marks the
        // reader as failed, which also bounds the shift below.
        while (ok_ && bits(1) == 0)
            if (++zeros > 32) ok_ = false;
        return ok_ ? (std::uint64_t(1) << zeros) - 1 + bits(zeros) : 0;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// The boxes inside a box's content in memory, one after another.
class box_walk {
public:
    box_walk(const std::uint8_t *data, std::size_t size) : in_(data, size) {}

    // The next box's type and content; false at the end, and for a box that
    // does not fit (then damaged() is true).
    bool next(std::uint32_t &type, field_reader &content) {
        if (in_.left() == 0) return false;
        const std::size_t start = in_.offset();
        // The size covers the header too. A value of 1 means that a 64-bit size follows the type,
        // and 0 means that the box runs to the end of what holds it.
        std::uint64_t size = in_.u32();
        type = in_.u32();
        if (size == 1) size = in_.number(8);
        else if (size == 0) size = in_.left() + (in_.offset() - start);
        if (type == fourcc("uuid")) in_.skip(16);
        const std::size_t header = in_.offset() - start;
        // A size smaller than the header is refused first, as the subtraction would wrap. A box of
        // 20 bytes with an 8-byte header leaves 12 bytes of content.
        if (!in_.ok() || size < header || size - header > in_.left()) {
            damaged_ = true;
            return false;
        }
        // A view of the same bytes with a position of its own, so reading the content does not
        // disturb the walk.
        content = field_reader(in_.here(), std::size_t(size - header));
        in_.skip(std::size_t(size - header));
        return true;
    }
    bool damaged() const { return damaged_; }

private:
    field_reader in_;
    bool damaged_ = false;
};

struct extent {
    std::uint64_t offset = 0, length = 0;  // length 0: to the end of what holds it
};

struct item_location {
    unsigned construction = 0;  // 0: in the file, 1: in the 'idat' box
    std::vector<extent> extents;
};

// An item's data, its extents joined, in the file or in the 'idat' box.
class item_source final : public byte_source {
public:
    item_source(const byte_source &file, const field_reader &idat, bool in_idat, std::vector<extent> extents)
        : file_(file), idat_(idat), in_idat_(in_idat), extents_(std::move(extents)) {
        // Counts on item_extents having replaced each length of 0 with the real one.
        for (const extent &piece : extents_) size_ += piece.length;
    }
    std::uint64_t size() const override { return size_; }
    std::size_t read(std::uint64_t at, std::uint8_t *out, std::size_t n) const override {
        std::size_t got = 0;
        for (const extent &piece : extents_) {
            if (got == n) break;
            // Passes over whole extents until the one that holds the position. With extents of 10
            // and 20 bytes, position 12 skips the first and becomes 2 in the second.
            if (at >= piece.length) {
                at -= piece.length;
                continue;
            }
            const std::size_t count = std::size_t(std::min<std::uint64_t>(piece.length - at, n - got));
            // No bounds are checked here, because item_extents has already held each extent to the
            // 'idat' box.
            if (in_idat_) std::copy_n(idat_.here() + piece.offset + at, count, out + got);
            else if (file_.read(piece.offset + at, out + got, count) != count) return got;
            got += count;
            // The extents after the first one used are read from their beginning.
            at = 0;
        }
        return got;
    }

private:
    // The file and the 'idat' reader are borrowed, so a source must not outlive the heif_reader
    // that made it.
    const byte_source &file_;
    const field_reader &idat_;
    bool in_idat_;
    std::vector<extent> extents_;
    std::uint64_t size_ = 0;
};

// The larger frame of the two.
void keep_larger(frame &largest, frame candidate) {
    // At equal areas the earlier frame stays. A default frame has area 0, so the first real one
    // replaces it.
    if (candidate.area() > largest.area()) largest = candidate;
}

class heif_reader {
public:
    explicit heif_reader(const byte_source &file) : file_(file) {}

    heif_coded_size read() {
        heif_coded_size result;
        std::vector<frame> frames;
        frame own;
        // The auxiliaries are looked up for the primary image alone, not for the inputs of a
        // derived one. For them own is only scratch space; what counts is what they add to frames.
        if (read_meta() && decoded_frames(primary_, 0, frames, own))
            for (const std::uint32_t auxiliary : auxiliaries_[primary_])
                if (!decoded_frames(auxiliary, 0, frames, own)) break;
        if (error_.empty() && frames.empty()) fail("no image to decode");
        if (!error_.empty()) {
            result.error = error_;
            result.truncated = truncated_;
            return result;
        }
        // max_element needs at least one frame to point to, which the check for an empty list
        // above ensures.
        const frame largest =
            *std::max_element(frames.begin(), frames.end(), [](frame a, frame b) { return a.area() < b.area(); });
        result.known = true;
        // Both sides fit an int: sps_size and canvas refuse sides above INT32_MAX, and an AV1 side
        // is a number of at most 16 bits plus one.
        result.width = int(largest.width);
        result.height = int(largest.height);
        return result;
    }

private:
    bool fail(std::string reason) {
        // The first reason stays, since callers further up may add a more general one while they
        // return. The result is false so that a caller can fail and return in one statement.
        if (error_.empty()) error_ = std::move(reason);
        return false;
    }
    bool cut() {
        // Set only when the reason below will be the one that is kept, so that the flag and the
        // message agree.
        truncated_ = error_.empty();
        return fail("the file ends before the data its boxes point to");
    }

    // The top-level boxes are walked by their headers alone, so the media
    // data is never read here.
    bool read_meta() {
        const std::uint64_t size = file_.size();
        for (std::uint64_t at = 0; at < size;) {
            std::uint8_t header[16];
            // 16 bytes hold the longest header needed here: size, type and a 64-bit size. Near the
            // end of the file fewer may come, and 8 are enough for a box with a short size.
            const std::size_t got = file_.read(at, header, sizeof header);
            if (got < 8) return cut();
            field_reader fields(header, got);
            std::uint64_t box_size = fields.u32();
            const std::uint32_t type = fields.u32();
            if (box_size == 1) box_size = fields.number(8);
            else if (box_size == 0) box_size = size - at;
            // Refusing sizes below the header's also guarantees that each turn moves forward by at
            // least 8 bytes.
            if (!fields.ok() || box_size < fields.offset()) return fail("a box's size is damaged");
            if (type == fourcc("meta")) return read_meta_box(at + fields.offset(), box_size - fields.offset());
            // Nothing can follow a box that reaches past the end of the file, so the search ends
            // here; stopping also keeps the position from overflowing.
            if (box_size > size - at) break;
            at += box_size;
        }
        return fail("no 'meta' box");
    }

    bool read_meta_box(std::uint64_t content_at, std::uint64_t length) {
        // Checked before the buffer is resized, so the size a file claims cannot decide how much
        // memory is taken.
        if (length > k_largest_meta) return fail("its 'meta' box is larger than 64 MiB");
        if (content_at + length > file_.size()) return cut();
        meta_.resize(std::size_t(length));
        if (!file_.read_exactly(content_at, meta_.data(), meta_.size())) return cut();
        field_reader meta(meta_.data(), meta_.size());
        meta.full_box_version();
        box_walk children(meta.here(), meta.left());
        bool has_primary = false;
        std::uint32_t type = 0;
        // The children may come in any order: each branch only records what it reads, and items
        // are resolved after the loop. Types not named here are passed over.
        for (field_reader content(nullptr, 0); children.next(type, content);) {
            if (type == fourcc("pitm")) has_primary = read_primary(content);
            else if (type == fourcc("iinf")) read_item_types(content);
            else if (type == fourcc("iloc")) read_locations(content);
            else if (type == fourcc("iref")) read_references(content);
            else if (type == fourcc("iprp")) read_properties(content);
            else if (type == fourcc("idat")) idat_ = content;
        }
        if (!meta.ok() || children.damaged()) return fail("its 'meta' box is damaged");
        if (!has_primary) return fail("no primary image");
        // Most of the child readers return nothing and report through error_, so their failures
        // are picked up here.
        return error_.empty();
    }

    bool read_primary(field_reader in) {
        const std::uint32_t version = in.full_box_version();
        // Item numbers have 16 bits in version 0 and 32 bits in later ones; the other boxes switch
        // width in the same way, each at a version of its own.
        primary_ = version == 0 ? in.u16() : in.u32();
        return in.ok() || fail("its 'pitm' box is damaged");
    }

    void read_item_types(field_reader in) {
        const std::uint32_t version = in.full_box_version();
        // The entry count is skipped, as the walk below goes by the boxes themselves until the
        // content ends.
        in.skip(version == 0 ? 2 : 4);
        if (!in.ok()) return void(fail("its 'iinf' box is damaged"));
        box_walk entries(in.here(), in.left());
        std::uint32_t type = 0;
        for (field_reader entry(nullptr, 0); entries.next(type, entry);) {
            if (type != fourcc("infe")) continue;
            const std::uint32_t entry_version = entry.full_box_version();
            if (entry_version < 2) continue;  // no item type in these
            const std::uint32_t id = entry_version == 2 ? entry.u16() : entry.u32();
            entry.skip(2);  // protection index
            const std::uint32_t item_type = entry.u32();
            // An entry that is too short is left out. Its item then has no type, and
            // decoded_frames refuses it if the image needs it. Of two entries with the same number
            // the later one counts.
            if (entry.ok()) types_[id] = item_type;
        }
        if (entries.damaged()) fail("its 'iinf' box is damaged");
    }

    void read_locations(field_reader in) {
        const std::uint32_t version = in.full_box_version();
        const std::uint32_t sizes = in.u16();
        // Each field's width in bytes is packed into four bits: 0x4440 means 4-byte offsets,
        // lengths and bases, and no index.
        const std::size_t offset_size = sizes >> 12, length_size = sizes >> 8 & 15, base_size = sizes >> 4 & 15;
        const std::size_t index_size = version >= 1 ? sizes & 15 : 0;
        const std::uint32_t count = version < 2 ? in.u16() : in.u32();
        // The count comes from the file, so ok() is tested too: the loop ends at the first read
        // past the box instead of running through a count the box cannot hold.
        for (std::uint32_t i = 0; i < count && in.ok(); ++i) {
            const std::uint32_t id = version < 2 ? in.u16() : in.u32();
            item_location location;
            if (version >= 1) location.construction = in.u16() & 15;
            in.skip(2);  // data reference
            const std::uint64_t base = in.number(base_size);
            const std::uint32_t extents = in.u16();
            for (std::uint32_t e = 0; e < extents && in.ok(); ++e) {
                in.skip(index_size);
                const std::uint64_t offset = in.number(offset_size);
                const std::uint64_t length = in.number(length_size);
                // Tested before the addition below, which could otherwise wrap round to a small
                // offset that looks valid.
                if (offset > UINT64_MAX - base) return void(fail("its 'iloc' box is damaged"));
                location.extents.push_back({base + offset, length});
            }
            locations_[id] = std::move(location);
        }
        if (!in.ok()) fail("its 'iloc' box is damaged");
    }

    void read_references(field_reader in) {
        const std::uint32_t version = in.full_box_version();
        const std::size_t id_size = version == 0 ? 2 : 4;
        if (!in.ok()) return void(fail("its 'iref' box is damaged"));
        box_walk references(in.here(), in.left());
        std::uint32_t type = 0;
        for (field_reader reference(nullptr, 0); references.next(type, reference);) {
            const auto from = std::uint32_t(reference.number(id_size));
            const std::uint32_t count = reference.u16();
            for (std::uint32_t i = 0; i < count && reference.ok(); ++i) {
                const auto to = std::uint32_t(reference.number(id_size));
                // The two kinds are stored in opposite directions, because an auxiliary refers to
                // its master. 'dimg' from 1 to 2 and 3 gives inputs_[1] = {2, 3}, while 'auxl'
                // from 4 to 1 gives auxiliaries_[1] = {4}.
                if (type == fourcc("dimg")) inputs_[from].push_back(to);
                else if (type == fourcc("auxl")) auxiliaries_[to].push_back(from);
            }
            if (!reference.ok()) return void(fail("its 'iref' box is damaged"));
        }
        if (references.damaged()) fail("its 'iref' box is damaged");
    }

    void read_properties(field_reader in) {
        box_walk children(in.here(), in.left());
        std::uint32_t type = 0;
        for (field_reader content(nullptr, 0); children.next(type, content);) {
            if (type == fourcc("ipco")) {
                box_walk properties(content.here(), content.left());
                std::uint32_t property_type = 0;
                // Properties of all types are kept, even those not used here, because an
                // association names a property by its position in this list; leaving one out would
                // shift the rest.
                for (field_reader property(nullptr, 0); properties.next(property_type, property);)
                    properties_.push_back({property_type, property});
                if (properties.damaged()) return void(fail("its 'ipco' box is damaged"));
            } else if (type == fourcc("ipma")) {
                read_associations(content);
            }
        }
        if (children.damaged()) fail("its 'iprp' box is damaged");
    }

    void read_associations(field_reader in) {
        std::uint32_t flags = 0;
        const std::uint32_t version = in.full_box_version(&flags);
        const std::uint32_t count = in.u32();
        for (std::uint32_t i = 0; i < count && in.ok(); ++i) {
            const std::uint32_t id = version < 1 ? in.u16() : in.u32();
            const std::uint32_t associations = in.u8();
            for (std::uint32_t a = 0; a < associations && in.ok(); ++a) {
                // The top bit says whether the property is essential and is masked off: the byte
                // 0x83 stands for property 3. Bit 0 of the flags selects 15-bit numbers instead of
                // 7-bit ones.
                const std::uint32_t index = flags & 1 ? in.u16() & 0x7FFF : in.u8() & 0x7F;
                // Numbers start at 1; 0 means that no property is associated.
                if (index != 0) associations_[id].push_back(index);
            }
        }
        if (!in.ok()) fail("its 'ipma' box is damaged");
    }

    // The first property of this type associated with the item.
    const field_reader *property(std::uint32_t id, std::uint32_t type) const {
        const auto found = associations_.find(id);
        if (found == associations_.end()) return nullptr;
        // An index past the end of the list is passed over, not refused. The pointer returned
        // leads into properties_, which does not change once the 'meta' box has been read.
        for (const std::uint32_t index : found->second)
            if (index <= properties_.size() && properties_[index - 1].type == type) return &properties_[index - 1].content;
        return nullptr;
    }

    // The item's data as its extents lie, each checked against what holds it.
    bool item_extents(std::uint32_t id, std::vector<extent> &extents, bool &in_idat) {
        const auto found = locations_.find(id);
        if (found == locations_.end()) return fail("an image has no data");
        const item_location &location = found->second;
        if (location.construction > 1) return fail("an image's data is made of other items");
        in_idat = location.construction == 1;
        const std::uint64_t holder = in_idat ? idat_.left() : file_.size();
        // Taken by value, so that a length of 0 can be resolved without changing the stored
        // location.
        for (extent piece : location.extents) {
            // The offset is checked first, so that holder - piece.offset cannot wrap below. With a
            // holder of 1000 bytes and offset 900, length 0 becomes 100 and length 101 is refused.
            // Only data in the file can count as truncated, since 'idat' is already in memory
            // whole.
            if (piece.offset > holder) return in_idat ? fail("an image's data lies outside 'idat'") : cut();
            if (piece.length == 0) piece.length = holder - piece.offset;
            if (piece.length > holder - piece.offset) return in_idat ? fail("an image's data lies outside 'idat'") : cut();
            extents.push_back(piece);
        }
        return true;
    }

    // The item's data as a source of its own; false (and the reason) when
    // its extents lie outside what holds them.
    bool item_bytes(std::uint32_t id, std::unique_ptr<item_source> &bytes) {
        std::vector<extent> extents;
        bool in_idat = false;
        if (!item_extents(id, extents, in_idat)) return false;
        bytes = std::make_unique<item_source>(file_, idat_, in_idat, std::move(extents));
        return true;
    }

    bool coded_data_fits(std::uint64_t bytes, frame coded) {
        // Divides before it multiplies, so that a huge frame gives the largest number instead of
        // an overflow. A frame of 4000 × 3000 has room for 12,000,000 × 8 + 1,048,576 = 97,048,576
        // bytes.
        const std::uint64_t room = coded.area() > (UINT64_MAX - k_coded_bytes_slack) / k_coded_bytes_per_pixel
                                       ? UINT64_MAX
                                       : coded.area() * k_coded_bytes_per_pixel + k_coded_bytes_slack;
        if (bytes <= room) return true;
        return fail("an image of " + std::to_string(coded.width) + " \u00d7 " + std::to_string(coded.height) +
                    " claims " + std::to_string(bytes) + " bytes of coded data");
    }

    // The size of a derived image's canvas: a grid's or an overlay's output
    // size, after the fields that come before it.
    bool canvas(std::uint32_t id, bool overlay, frame &out) {
        std::unique_ptr<item_source> bytes;
        if (!item_bytes(id, bytes)) return false;
        std::uint8_t data[32];
        // A short read needs no check of its own: the field reader gets only the bytes that came
        // and turns not ok when they run out. At most 1 + 1 + 8 + 4 + 4 = 18 bytes are used.
        const std::size_t got = bytes->read(0, data, sizeof data);
        field_reader in(data, got);
        in.skip(1);  // version
        // Bit 0 of the flags byte selects 32-bit sides instead of 16-bit ones.
        const std::size_t field = in.u8() & 1 ? 4 : 2;
        in.skip(overlay ? 8 : 2);  // the fill colour, or rows and columns
        out.width = std::uint32_t(in.number(field));
        out.height = std::uint32_t(in.number(field));
        return (in.ok() && out.width > 0 && out.height > 0 && out.width <= INT32_MAX && out.height <= INT32_MAX) ||
               fail("a derived image's canvas is damaged");
    }

    // Every frame libheif makes to decode the item, and the item's own size.
    bool decoded_frames(std::uint32_t id, int depth, std::vector<frame> &frames, frame &own) {
        // The limit also ends references that lead back to themselves. The primary image and its
        // auxiliaries start at depth 0.
        if (depth > k_deepest_derivation) return fail("its derived images nest too deeply");
        const auto found = types_.find(id);
        const std::uint32_t type = found == types_.end() ? 0 : found->second;
        if (type == fourcc("hvc1") || type == fourcc("av01")) {
            std::unique_ptr<item_source> bytes;
            if (!item_bytes(id, bytes)) return false;
            // Cleared because the header readers keep the larger frame: the size of an input
            // visited before would otherwise win over this item's.
            own = {};
            const bool read = type == fourcc("hvc1") ? hevc_size(id, *bytes, own) : av1_size(id, *bytes, own);
            // The frame has to be known first, as the permitted amount of coded data depends on
            // its area.
            if (!read || !coded_data_fits(bytes->size(), own)) return false;
            frames.push_back(own);
            return true;
        }
        const bool grid = type == fourcc("grid"), overlay = type == fourcc("iovl");
        if (!grid && !overlay && type != fourcc("iden")) return fail("an image is of a kind not read here");
        // The recursion below may add entries to the map, but references into a std::map stay
        // valid when it grows.
        const std::vector<std::uint32_t> &inputs = inputs_[id];
        if (inputs.empty() || (!grid && !overlay && inputs.size() != 1)) return fail("a derived image has no input");
        for (const std::uint32_t input : inputs)
            if (!decoded_frames(input, depth + 1, frames, own)) return false;
        // An identity has a single input and keeps the size which that input left in own. A grid
        // or an overlay has a canvas of its own, which counts as a frame beside those of its
        // inputs.
        if (grid || overlay) {
            if (!canvas(id, overlay, own)) return false;
            frames.push_back(own);
        }
        return true;
    }

    // The largest picture of the sequence parameter sets in the item's
    // 'hvcC' and in its data, whose units each begin with their length.
    bool hevc_size(std::uint32_t id, const byte_source &data, frame &out) {
        const field_reader *found = property(id, fourcc("hvcC"));
        if (!found) return fail("an HEVC image has no configuration");
        // A copy, so that the stored property keeps its position for another visit to the same
        // item.
        field_reader config = *found;
        // The fixed fields before the byte whose low two bits hold the width of the unit lengths
        // less one: 3 there means lengths of 4 bytes.
        config.skip(21);
        const std::size_t length_size = (config.u8() & 3) + 1;
        const std::uint32_t arrays = config.u8();
        for (std::uint32_t a = 0; a < arrays && config.ok(); ++a) {
            config.skip(1);  // the units' kind, which each unit's own header says again
            const std::uint32_t units = config.u16();
            for (std::uint32_t u = 0; u < units && config.ok(); ++u) {
                const std::uint32_t length = config.u16();
                if (!config.ok() || length > config.left()) return fail("an HEVC image's configuration is damaged");
                // The length was checked against what is left, so the unit can be read in place.
                if (!hevc_unit(config.here(), length, out)) return false;
                config.skip(length);
            }
        }
        if (!config.ok()) return fail("an HEVC image's configuration is damaged");
        byte_scanner units(data);
        int count = 0;
        for (std::uint64_t at = 0; at < data.size(); ++count) {
            if (count == k_most_units) return fail("an HEVC image's data holds too many units");
            std::uint64_t length = 0;
            for (std::size_t i = 0; i < length_size; ++i) {
                const int byte = units.at(at++);
                if (byte < 0) return fail("an HEVC image's data is damaged");
                length = length << 8 | std::uint64_t(byte);
            }
            if (length > data.size() - at) return fail("an HEVC image's data is damaged");
            // The unit's kind lies in bits 1 to 6 of its first byte: 0x42 >> 1 is 33, a sequence
            // parameter set. Other units are stepped over by their length.
            if (length >= 2 && (units.at(at) >> 1 & 0x3F) == k_hevc_sps) {
                std::vector<std::uint8_t> unit(std::size_t(std::min<std::uint64_t>(length, k_largest_header)));
                // When hevc_unit has already given a reason, fail keeps that one; the text here is
                // for a read that fell short.
                if (!data.read_exactly(at, unit.data(), unit.size()) || !hevc_unit(unit.data(), unit.size(), out))
                    return fail("an HEVC image's sequence parameter set is damaged");
            }
            at += length;
        }
        return out.area() > 0 || fail("an HEVC image has no sequence parameter set");
    }

    static constexpr int k_hevc_sps = 33;

    // A unit of any kind; a sequence parameter set's picture is kept if larger.
    bool hevc_unit(const std::uint8_t *unit, std::size_t length, frame &largest) {
        if (length < 2 || (unit[0] >> 1 & 0x3F) != k_hevc_sps) return true;
        frame picture;
        if (!sps_size(unit, length, picture)) return false;
        keep_larger(largest, picture);
        return true;
    }

    bool sps_size(const std::uint8_t *unit, std::size_t length, frame &out) {
        // The unit's payload without its header and emulation prevention bytes.
        std::vector<std::uint8_t> payload;
        // Starts after the two-byte unit header. A 3 after two zero bytes is dropped and the count
        // of zeros restarts, so 00 00 03 01 becomes 00 00 01.
        for (std::size_t i = 2, zeros = 0; i < length; ++i) {
            if (zeros >= 2 && unit[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = unit[i] == 0 ? zeros + 1 : 0;
            payload.push_back(unit[i]);
        }
        bit_reader sps(payload.data(), payload.size());
        sps.bits(4);  // video parameter set
        const int sub_layers = int(sps.bits(3));
        sps.bits(1);
        sps.bits(96);  // the general profile, tier and level
        std::vector<bool> profile_present, level_present;
        for (int i = 0; i < sub_layers; ++i) {
            profile_present.push_back(sps.bits(1) != 0);
            level_present.push_back(sps.bits(1) != 0);
        }
        // The flags fill 16 bits for eight layers whenever there are any sub-layers: 2 of them use
        // 4 bits and leave 2 × (8 - 2) = 12 to skip.
        if (sub_layers > 0) sps.bits(2 * (8 - sub_layers));
        for (int i = 0; i < sub_layers; ++i) {
            // The flags decide which fields follow, so they all have to be collected before this
            // loop. A wrong skip here would shift the picture size read below.
            if (profile_present[std::size_t(i)]) sps.bits(88);
            if (level_present[std::size_t(i)]) sps.bits(8);
        }
        sps.golomb();  // its own number
        if (sps.golomb() == 3) sps.bits(1);  // 4:4:4, with a flag for separate planes
        const std::uint64_t width = sps.golomb(), height = sps.golomb();
        // One check covers all the reads above, because a reader that has run out stays not ok.
        if (!sps.ok() || width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX)
            return fail("an HEVC image's sequence parameter set is damaged");
        // Reading stops before the cropping window that follows these two numbers, so this is the
        // whole coded picture, not just the visible part.
        out = {std::uint32_t(width), std::uint32_t(height)};
        return true;
    }

    // The largest frame of the AV1 sequence headers in the item's 'av1C'
    // and in its data, both a run of OBUs that each carry their size.
    bool av1_size(std::uint32_t id, const byte_source &data, frame &out) {
        const field_reader *config = property(id, fourcc("av1C"));
        if (!config) return fail("an AV1 image has no configuration");
        if (config->left() < 4) return fail("an AV1 image's configuration is damaged");
        // The OBUs begin after the four fixed bytes of the configuration.
        const memory_source obus(config->here() + 4, config->left() - 4);
        // Both runs feed the same frame, so a larger header in the data prevails over the one in
        // the configuration, and the other way round.
        if (!av1_headers(obus, out) || !av1_headers(data, out)) return false;
        return out.area() > 0 || fail("an AV1 image has no sequence header");
    }

    static constexpr int k_av1_sequence_header = 1;

    bool av1_headers(const byte_source &obus, frame &largest) {
        byte_scanner bytes(obus);
        int count = 0;
        for (std::uint64_t at = 0; at < obus.size(); ++count) {
            if (count == k_most_units) return fail("an AV1 image's data holds too many OBUs");
            const int header = bytes.at(at++);
            if (header & 4) ++at;  // the extension byte
            // Stepping over the extension byte can move the position past the end; min keeps the
            // subtraction from wrapping, and the check further down refuses it.
            std::uint64_t length = obus.size() - std::min(at, obus.size());  // without a size: to the end
            if (header & 2) {
                length = 0;
                // Seven bits per byte, lowest first, while the top bit says that more follow: 0x90
                // 0x01 gives 0x10 + (1 << 7) = 144. The limit on shift allows nine bytes, which
                // keeps the shifts inside 64 bits.
                for (int shift = 0;; shift += 7) {
                    const int byte = bytes.at(at++);
                    if (byte < 0 || shift > 56) return fail("an AV1 image's data is damaged");
                    length |= std::uint64_t(byte & 0x7F) << shift;
                    if (!(byte & 0x80)) break;
                }
            }
            if (at > obus.size() || length > obus.size() - at) return fail("an AV1 image's data is damaged");
            // The kind lies in bits 3 to 6 of the header byte: 0x0A is kind 1, a sequence header,
            // and its bit 1 says that a size follows.
            if ((header >> 3 & 15) == k_av1_sequence_header) {
                std::vector<std::uint8_t> payload(std::size_t(std::min<std::uint64_t>(length, k_largest_header)));
                frame frame_size;
                if (!obus.read_exactly(at, payload.data(), payload.size()) ||
                    !sequence_header_frame(payload.data(), payload.size(), frame_size))
                    return fail("an AV1 image's sequence header is damaged");
                keep_larger(largest, frame_size);
            }
            at += length;
        }
        return true;
    }

    static bool sequence_header_frame(const std::uint8_t *data, std::size_t size, frame &out) {
        bit_reader header(data, size);
        header.bits(3);  // profile
        header.bits(1);  // still picture
        if (header.bits(1)) {  // the reduced header of a still picture
            // The level alone; the reduced header has no timing information and no operating
            // points.
            header.bits(5);
        } else {
            bool decoder_model = false;
            int buffer_delay_bits = 0;
            if (header.bits(1)) {  // timing information
                // Two 32-bit fields. The flag after them says whether a variable-length number
                // follows, which is read only to move past it.
                header.bits(64);
                if (header.bits(1)) header.golomb();
                decoder_model = header.bits(1) != 0;
                if (decoder_model) {
                    // Stored less one, and needed again for each operating point: a stored 9 means
                    // 10 bits, so a point's two delays and one flag take 2 × 10 + 1 = 21.
                    buffer_delay_bits = int(header.bits(5)) + 1;
                    header.bits(32 + 5 + 5);
                }
            }
            const bool display_delay = header.bits(1) != 0;
            const int points = int(header.bits(5)) + 1;
            for (int i = 0; i < points && header.ok(); ++i) {
                header.bits(12);
                // Only levels above 7 are followed by a tier bit.
                if (header.bits(5) > 7) header.bits(1);
                // The order of the conditions matters: the flag bit is in the data only when there
                // is a decoder model, so it must not be read otherwise. The next line works the
                // same way.
                if (decoder_model && header.bits(1)) header.bits(2 * buffer_delay_bits + 1);
                if (display_delay && header.bits(1)) header.bits(4);
            }
        }
        // The widths of the two numbers come first, then the numbers, each stored less one: a
        // stored 11 means 12 bits, and 4031 in those bits means a width of 4032.
        const int width_bits = int(header.bits(4)) + 1, height_bits = int(header.bits(4)) + 1;
        out.width = std::uint32_t(header.bits(width_bits)) + 1;
        out.height = std::uint32_t(header.bits(height_bits)) + 1;
        return header.ok();
    }

    struct property_box {
        std::uint32_t type;
        // A view into meta_, not a copy of the property's bytes.
        field_reader content;
    };

    const byte_source &file_;
    std::vector<std::uint8_t> meta_;
    std::uint32_t primary_ = 0;
    std::map<std::uint32_t, std::uint32_t> types_;
    std::map<std::uint32_t, std::vector<std::uint32_t>> inputs_;       // 'dimg': a derived image's inputs
    std::map<std::uint32_t, std::vector<std::uint32_t>> auxiliaries_;  // 'auxl': an image's alpha, depth...
    std::vector<property_box> properties_;
    std::map<std::uint32_t, std::vector<std::uint32_t>> associations_;
    std::map<std::uint32_t, item_location> locations_;
    // Empty until an 'idat' box is found; an extent that needs bytes from it is then refused by
    // item_extents.
    field_reader idat_{nullptr, 0};
    std::string error_;
    bool truncated_ = false;
};

}  // namespace

// Each call uses a reader of its own, so nothing carries over from one file to the next.
heif_coded_size read_heif_coded_size(const byte_source &file) { return heif_reader(file).read(); }

}  // namespace bgrm_tool
