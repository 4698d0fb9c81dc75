// SPDX-License-Identifier: MIT
// The coded size of a HEIF's primary image, read from hand-made files: the
// codecs' own headers (an HEVC sequence parameter set, AV1 sequence headers
// short and full, in the configuration or in the data), grids and overlays
// with their tiles, identities, auxiliary images, and the ways a file can
// lie or end. The files need not decode; only their structure is read.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "heif_coded_size.h"

namespace bgrm_tool {
namespace {

// Builds small HEIF files out of strings and checks what read_heif_coded_size makes of them. The
// byte and box helpers are the base; bit_writer packs the codec headers, which go into
// configuration boxes or into item data. heif_file takes items and the references between them and
// lays out a whole file with matching offsets. Each case passes such a file through sparse_source
// to the reader, and the test compares the size, the start of the error and the truncated flag.
std::string be(std::uint64_t value, int bytes) {
    std::string out;
    // Most significant byte first: 300 in two bytes is 01 2C. Bits that do not fit are dropped
    // silently, so callers must choose a wide enough field.
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += char((value >> shift) & 0xFF);
    return out;
}
// A box's size counts its own eight bytes of size and type, so an empty box states 8.
std::string box(const std::string &type, const std::string &content) { return be(8 + content.size(), 4) + type + content; }
std::string full_box(const std::string &type, int version, const std::string &content) {
    // The version takes the top byte and the flags the lower three, which stay zero: version 2
    // gives 02 00 00 00.
    return box(type, be(std::uint32_t(version) << 24, 4) + content);
}

// Appends fields of any bit length, the highest bit first, as both codecs' headers need. The calls
// return the writer so that fields can be chained in header order.
class bit_writer {
public:
    bit_writer &bits(std::uint64_t value, int count) {
        // A count of zero writes nothing, which golomb(0) relies on for its empty prefix.
        for (int i = count - 1; i >= 0; --i) put(int(value >> i & 1));
        return *this;
    }
    bit_writer &golomb(std::uint64_t value) {
        // Unsigned Exp-Golomb: value + 1 in binary, preceded by one zero fewer than it has digits.
        // For 4, value + 1 is 101 and length ends at 2, so the bits written are 00101.
        int length = 0;
        while ((value + 1) >> (length + 1)) ++length;
        return bits(0, length).bits(value + 1, length + 1);
    }
    // Ones up to the next byte: no run of zeros that looks like an emulation prevention.
    std::string bytes() {
        while (count_ % 8) put(1);
        // The padding is now part of the buffer, so fields added after this call would start
        // behind it. Take the bytes once, when all fields are written.
        return out_;
    }

private:
    void put(int bit) {
        // A new byte is started only when a bit needs it, so out_ holds count_ / 8 bytes, rounded
        // up. Bit 0 of a byte lands on 0x80 and bit 7 on 0x01.
        if (count_ % 8 == 0) out_ += '\0';
        if (bit) out_.back() = char(out_.back() | (0x80 >> (count_ % 8)));
        ++count_;
    }
    std::string out_;
    int count_ = 0;
};

// An HEVC sequence parameter set unit for pictures of width x height.
std::string sps(std::uint32_t width, std::uint32_t height) {
    bit_writer fields;
    // Eight bits of ids and layer fields come first, then 96 bits of profile, tier and level. Ones
    // in that block keep it free of zero runs, which could call for emulation prevention bytes.
    fields.bits(0, 4).bits(0, 3).bits(1, 1).bits(~0ull, 64).bits(~0ull, 32);  // profile, tier, level: ones
    // The parameter set id is 0 and the chroma format 1 (4:2:0), then come the two sizes. The unit
    // stops there, so it serves only a reader that needs nothing after the height.
    fields.golomb(0).golomb(1).golomb(width).golomb(height);
    // These two bytes are the unit's own header; the type is (0x42 >> 1) & 0x3F = 33, a sequence
    // parameter set.
    return std::string("\x42\x01", 2) + fields.bytes();
}
// An 'hvcC' holding that unit in an array labelled as the given kind, with
// four-byte unit lengths in the data.
std::string hvcc(std::uint32_t width, std::uint32_t height, int array_kind = 33) {
    const std::string unit = sps(width, height);
    // The low two bits of the 22nd byte hold the unit length size less one; 0xFF gives 3, hence
    // four-byte lengths.
    const std::string header = std::string(21, '\x01') + be(0xFF, 1);
    // array_kind changes only the array's label. With 49 the unit inside still says 33 in its own
    // header, so a reader going by the label would miss it.
    return box("hvcC", header + be(1, 1) + be(0x80 | array_kind, 1) + be(1, 2) + be(unit.size(), 2) + unit);
}
// Item data: the units, each after its four-byte length.
std::string hevc_units(const std::vector<std::string> &units) {
    std::string data;
    for (const std::string &unit : units) data += be(unit.size(), 4) + unit;
    return data;
}
// The unit type is (0x26 >> 1) & 0x3F = 19, a coded slice, so it carries no picture size.
const std::string k_slice("\x26\x01\xAF\x55\x55", 5);

// An AV1 sequence header OBU for a largest frame of width x height: the
// short header of a still picture, or the full one with an operating point.
std::string sequence_header(std::uint32_t width, std::uint32_t height, bool reduced) {
    bit_writer header;
    // The still picture flag is set for both forms; the bit after it selects the short header. In
    // the full form the tier bit is present only because level 8 is above 7.
    header.bits(0, 3).bits(1, 1).bits(reduced ? 1 : 0, 1);
    if (reduced) header.bits(0, 5);
    else header.bits(0, 1).bits(0, 1).bits(0, 5).bits(0, 12).bits(8, 5).bits(0, 1);  // one point, level 8, tier
    // The two 15s say that width and height take 16 bits each. Sizes are stored less one, 300 as
    // 299, so they must lie between 1 and 65536.
    header.bits(15, 4).bits(15, 4).bits(width - 1, 16).bits(height - 1, 16);
    const std::string payload = header.bytes();
    // 0x0A is OBU type 1, a sequence header, with a size field. One size byte is enough below 128;
    // these payloads take 7 or 9 bytes.
    return be(0x0A, 1) + be(payload.size(), 1) + payload;
}
std::string av1c(const std::string &config_obus) { return box("av1C", std::string("\x81\x00\x0C\x00", 4) + config_obus); }

struct item {
    std::uint32_t id;
    std::string type;
    // Complete property boxes, such as an 'hvcC' or 'av1C'; heif_file stores them and ties them to
    // this item alone.
    std::vector<std::string> properties;
    std::string data;
    bool in_idat = false;
    std::uint64_t claimed_length = 0;  // when set, the length the 'iloc' box states
};
// Points from the dependent item to what it uses: 'dimg' from a grid, overlay or identity to its
// inputs, 'auxl' from an auxiliary image to its master.
struct reference {
    std::string type;
    std::uint32_t from;
    std::vector<std::uint32_t> to;
};

// ftyp, then meta (pitm, iinf, iloc, iref, iprp, idat), then the media data.
std::string heif_file(std::uint32_t primary, const std::vector<item> &items, const std::vector<reference> &references) {
    // The counts differ in width: version 0 of 'iinf' has a two-byte count, 'ipma' a four-byte
    // one.
    std::string iinf = be(items.size(), 2), ipco, ipma = be(items.size(), 4), idat, mdat;
    std::uint32_t property_count = 0;
    for (const item &i : items) {
        iinf += full_box("infe", 2, be(i.id, 2) + be(0, 2) + i.type + std::string(1, '\0'));
        ipma += be(i.id, 2) + be(i.properties.size(), 1);
        for (const std::string &p : i.properties) {
            ipco += p;
            // Property indexes start at 1 and run on across all items, in the order the boxes
            // enter ipco. The 0x80 bit marks the property essential and leaves seven bits for the
            // index, so a file may hold at most 127 properties.
            ipma += be(0x80 | ++property_count, 1);
        }
    }
    std::string iref;
    for (const reference &r : references) {
        std::string content = be(r.from, 2) + be(r.to.size(), 2);
        for (const std::uint32_t to : r.to) content += be(to, 2);
        iref += box(r.type, content);
    }
    // Called twice, since the offsets in 'iloc' depend on the size of the box that contains them.
    // Offsets are always four bytes wide, so the first call, with a start of 0, already gives the
    // final size.
    const auto meta_with = [&](std::uint64_t mdat_start) {
        // The digits of 0x4440 give four-byte offsets, lengths and base offsets, and no extent
        // index.
        std::string iloc = be(0x4440, 2) + be(items.size(), 2);
        std::uint64_t in_mdat = 0, in_idat = 0;
        for (const item &i : items) {
            // A claimed length changes only what 'iloc' states. The running offsets still advance
            // by the real data, so later items are found where they lie.
            const std::uint64_t length = i.claimed_length ? i.claimed_length : i.data.size();
            // Item id, construction method (1 counts from the start of 'idat', 0 from the start of
            // the file), data reference, base offset 0, and one extent.
            iloc += be(i.id, 2) + be(i.in_idat ? 1 : 0, 2) + be(0, 2) + be(0, 4) + be(1, 2);
            iloc += be(i.in_idat ? in_idat : mdat_start + in_mdat, 4) + be(length, 4);
            (i.in_idat ? in_idat : in_mdat) += i.data.size();
        }
        return full_box("meta", 0,
                        full_box("hdlr", 0, be(0, 4) + "pict" + std::string(13, '\0')) + full_box("pitm", 0, be(primary, 2)) +
                            full_box("iinf", 0, iinf) + full_box("iloc", 1, iloc) + full_box("iref", 0, iref) +
                            box("iprp", box("ipco", ipco) + full_box("ipma", 0, ipma)) + box("idat", idat));
    };
    // Must run before meta_with is called: the lambda reads idat by reference, and an empty one
    // would make the measured size wrong. The order of items matches the running offsets.
    for (const item &i : items) (i.in_idat ? idat : mdat) += i.data;
    const std::string ftyp = box("ftyp", "heic" + be(0, 4) + "mif1heic");
    // The 8 is the header of 'mdat', so this is the file offset of the first media byte.
    const std::uint64_t mdat_start = ftyp.size() + meta_with(0).size() + 8;
    return ftyp + meta_with(mdat_start) + box("mdat", mdat);
}

// A grid's data: rows and columns less one, then the canvas.
std::string grid(int rows, int columns, std::uint32_t width, std::uint32_t height) {
    // The zero flags byte selects 16-bit canvas fields; a side above 65535 needs wide_grid.
    return be(0, 1) + be(0, 1) + be(rows - 1, 1) + be(columns - 1, 1) + be(width, 2) + be(height, 2);
}
// The same with 32-bit canvas fields.
std::string wide_grid(std::uint32_t width, std::uint32_t height) {
    // Flag bit 0 selects the 32-bit fields. Rows and columns are both fixed at one, so such a grid
    // takes a single tile.
    return be(0, 1) + be(1, 1) + be(0, 1) + be(0, 1) + be(width, 4) + be(height, 4);
}
std::string overlay(std::uint32_t width, std::uint32_t height) {
    // The eight zero bytes are the fill colour, four 16-bit values. One pair of offsets follows
    // the canvas, so this fits an overlay with exactly one input.
    return be(0, 1) + be(0, 1) + std::string(8, '\0') + be(width, 2) + be(height, 2) + be(0, 2) + be(0, 2);
}

// Constants at this level are initialised from top to bottom, so this has to stay below k_slice,
// and the AV1 item below its data.
const std::string k_some_data = hevc_units({k_slice});
// A temporal delimiter, then a frame OBU of four bytes.
const std::string k_av1_data("\x12\x00\x32\x04\x10\x20\x30\x40", 8);
// Its id is 1, so other items in the same file need different ones.
const item k_av1_300_by_200{1, "av01", {av1c(sequence_header(300, 200, true))}, k_av1_data};

// The bytes given, then zeros up to size: a sparse file in memory.
class sparse_source final : public byte_source {
public:
    // The stated size may far exceed the bytes held, which lets a case describe a file of 1 GiB
    // without allocating it.
    sparse_source(std::string bytes, std::uint64_t size) : bytes_(std::move(bytes)), size_(size) {}
    std::uint64_t size() const override { return size_; }
    std::size_t read(std::uint64_t at, std::uint8_t *out, std::size_t n) const override {
        for (std::size_t i = 0; i < n; ++i, ++at) {
            // At the end of the file the count read so far is returned, so a short count is how
            // the reader learns that the file stops.
            if (at >= size_) return i;
            out[i] = at < bytes_.size() ? std::uint8_t(bytes_[std::size_t(at)]) : 0;
        }
        return n;
    }

private:
    std::string bytes_;
    std::uint64_t size_;
};

struct coded_case {
    const char *name;
    std::string file;
    std::uint64_t file_size;  // 0: the bytes' own size; larger: zeros follow them
    int width, height;        // 0: not known
    const char *error;        // how the reason begins when not known
    bool truncated;
};
// Prints the name in place of the raw bytes of the case, as GoogleTest would otherwise do.
void PrintTo(const coded_case &c, std::ostream *os) { *os << c.name; }

class HeifCodedSizeTest : public ::testing::TestWithParam<coded_case> {};

TEST_P(HeifCodedSizeTest, is_the_largest_frame_libheif_would_decode) {
    const coded_case &c = GetParam();
    const sparse_source file(c.file, c.file_size ? c.file_size : c.file.size());

    const heif_coded_size size = read_heif_coded_size(file);

    // A width of 0 in the case stands for "not known", so known and the sizes are checked against
    // the same field.
    EXPECT_EQ(size.known, c.width != 0) << size.error;
    EXPECT_EQ(size.width, c.width);
    EXPECT_EQ(size.height, c.height);
    // Only the beginning is compared. An empty expectation therefore accepts any text, and success
    // rests on the known flag and the sizes above.
    EXPECT_EQ(size.error.substr(0, std::string(c.error).size()), c.error) << size.error;
    // Tells a file that stops too early from one whose contents are wrong; both leave the size
    // unknown.
    EXPECT_EQ(size.truncated, c.truncated);
}

// 400 << 20 is 419430400 bytes, and the 1 GiB file size makes that claim fit, so it fails as
// excessive and not as truncated. The claim of 4096 has no such room and counts as truncated.
// Where a unit length of 1000 stands before five bytes, the item itself is complete, so that is
// damage. In the full AV1 header case the configuration is empty, so 640 x 480 can only come from
// the data.
INSTANTIATE_TEST_SUITE_P(
    Heif, HeifCodedSizeTest,
    ::testing::Values(
        coded_case{"av1_short_header_in_its_configuration", heif_file(1, {k_av1_300_by_200}, {}), 0, 300, 200, "", false},
        coded_case{"av1_full_header_in_its_data_after_a_temporal_delimiter",
                   heif_file(1, {{1, "av01", {av1c("")}, std::string("\x12\x00", 2) + sequence_header(640, 480, false)}},
                             {}),
                   0, 640, 480, "", false},
        coded_case{"hevc_sequence_parameter_set", heif_file(1, {{1, "hvc1", {hvcc(4032, 3024)}, k_some_data}}, {}), 0,
                   4032, 3024, "", false},
        coded_case{"hevc_parameter_set_in_its_data_larger_than_its_configurations",
                   heif_file(1, {{1, "hvc1", {hvcc(64, 64)}, hevc_units({sps(9000, 9000), k_slice})}}, {}), 0, 9000,
                   9000, "", false},
        coded_case{"hevc_parameter_set_in_an_array_labelled_otherwise",
                   heif_file(1, {{1, "hvc1", {hvcc(3000, 2000, 49)}, k_some_data}}, {}), 0, 3000, 2000, "", false},
        coded_case{"av1_sequence_header_in_its_data_larger_than_its_configurations",
                   heif_file(1, {{1, "av01", {av1c(sequence_header(64, 64, true))}, sequence_header(7000, 7000, true)}},
                             {}),
                   0, 7000, 7000, "", false},
        coded_case{"hevc_data_whose_unit_lengths_run_past_it",
                   heif_file(1, {{1, "hvc1", {hvcc(64, 64)}, be(1000, 4) + k_slice}}, {}), 0, 0, 0,
                   "an HEVC image's data is damaged", false},
        coded_case{"grid_canvas_larger_than_its_tiles",
                   heif_file(1,
                             {{1, "grid", {}, grid(1, 2, 1000, 400), true},
                              {2, "hvc1", {hvcc(512, 512)}, k_some_data},
                              {3, "hvc1", {hvcc(512, 512)}, k_some_data}},
                             {{"dimg", 1, {2, 3}}}),
                   0, 1000, 400, "", false},
        coded_case{"grid_with_a_tile_coded_larger_than_the_canvas",
                   heif_file(1,
                             {{1, "grid", {}, grid(1, 2, 1000, 400), true},
                              {2, "hvc1", {hvcc(512, 512)}, k_some_data},
                              {3, "hvc1", {hvcc(8192, 8192)}, k_some_data}},
                             {{"dimg", 1, {2, 3}}}),
                   0, 8192, 8192, "", false},
        coded_case{"alpha_coded_larger_than_its_image",
                   heif_file(1, {k_av1_300_by_200, {2, "av01", {av1c(sequence_header(2048, 2048, true))}, k_av1_data}},
                             {{"auxl", 2, {1}}}),
                   0, 2048, 2048, "", false},
        coded_case{"identity_of_an_av1_image",
                   heif_file(2, {k_av1_300_by_200, {2, "iden", {}, ""}}, {{"dimg", 2, {1}}}), 0, 300, 200, "", false},
        coded_case{"overlay_canvas",
                   heif_file(2, {{1, "av01", {av1c(sequence_header(10, 10, true))}, k_av1_data},
                                 {2, "iovl", {}, overlay(5000, 100), true}},
                             {{"dimg", 2, {1}}}),
                   0, 5000, 100, "", false},
        coded_case{"coded_data_no_image_of_its_size_needs",
                   heif_file(1, {{1, "av01", {av1c(sequence_header(64, 64, true))}, k_av1_data, false, 400 << 20}}, {}),
                   std::uint64_t(1) << 30, 0, 0, "an image of 64 \u00d7 64 claims 419430400 bytes", false},
        coded_case{"coded_data_past_the_end_of_the_file",
                   heif_file(1, {{1, "av01", {av1c(sequence_header(64, 64, true))}, k_av1_data, false, 4096}}, {}), 0,
                   0, 0, "the file ends", true},
        coded_case{"file_cut_in_its_meta_box", heif_file(1, {k_av1_300_by_200}, {}).substr(0, 100), 0, 0, 0,
                   "the file ends", true},
        coded_case{"primary_of_a_kind_libheif_does_not_decode", heif_file(1, {{1, "jpeg", {}, k_some_data}}, {}), 0, 0,
                   0, "an image is of a kind not read here", false},
        coded_case{"hevc_without_its_configuration", heif_file(1, {{1, "hvc1", {}, k_some_data}}, {}), 0, 0, 0,
                   "an HEVC image has no configuration", false},
        coded_case{"grid_with_32_bit_fields",
                   heif_file(1, {{1, "grid", {}, wide_grid(70000, 8), true}, {2, "hvc1", {hvcc(512, 512)}, k_some_data}},
                             {{"dimg", 1, {2}}}),
                   0, 70000, 8, "", false},
        coded_case{"grid_canvas_beyond_any_int",
                   heif_file(1,
                             {{1, "grid", {}, wide_grid(0xFFFFFFFF, 1), true}, {2, "hvc1", {hvcc(512, 512)}, k_some_data}},
                             {{"dimg", 1, {2}}}),
                   0, 0, 0, "a derived image's canvas is damaged", false},
        coded_case{"grid_without_tiles", heif_file(1, {{1, "grid", {}, grid(1, 1, 64, 64), true}}, {}), 0, 0, 0,
                   "a derived image has no input", false},
        coded_case{"no_meta_box", box("ftyp", "heic" + be(0, 4) + "mif1") + box("mdat", k_some_data), 0, 0, 0,
                   "no 'meta' box", false}),
    [](const ::testing::TestParamInfo<coded_case> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bgrm_tool
