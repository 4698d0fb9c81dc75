// SPDX-License-Identifier: MIT
// The server's parts that need no socket: what a failure's reason keeps of
// the server's paths, and the upload space's accounting.
#include <gtest/gtest.h>

#include "private_paths.h"
#include "upload_spool.h"

namespace bgrm_tool {
namespace {

struct hiding_case {
    const char *name;
    const char *text;
    const char *shown;
};
void PrintTo(const hiding_case &c, std::ostream *os) { *os << c.name; }

class PrivatePathsTest : public ::testing::TestWithParam<hiding_case> {};

TEST_P(PrivatePathsTest, a_reply_keeps_the_reason_and_drops_the_path) {
    const std::vector<private_path> paths{
        {"/t/bgrm-serve-Ab12Cd/3.upload", "the upload", "", ""},
        {"/t", "the temporary directory", "a temporary file", "a temporary directory"},
        {"/m/isnet.onnx", "the model", "", ""},
    };
    EXPECT_EQ(without_private_paths(GetParam().text, paths), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PrivatePathsTest,
    ::testing::Values(
        hiding_case{"a worker's file", "cannot write /t/bgrm-pool-x1/bgrm-worker-y2/upright.ppm: No space left on device",
                    "cannot write a temporary file: No space left on device"},
        hiding_case{"a directory in it", "cannot make a temporary directory in /t/bgrm-pool-x1/bgrm-worker-y2: No space",
                    "cannot make a temporary directory in a temporary directory: No space"},
        hiding_case{"the directory itself", "cannot make a temporary directory in /t: No space",
                    "cannot make a temporary directory in the temporary directory: No space"},
        hiding_case{"the request's own file first", "not an image: /t/bgrm-serve-Ab12Cd/3.upload",
                    "not an image: the upload"},
        hiding_case{"quoted, twice, and the model", "'/t/a.png' then '/t/b.png' with /m/isnet.onnx",
                    "'a temporary file' then 'a temporary file' with the model"},
        hiding_case{"a longer name is another path", "cannot open /tmp/x.png or /m/isnet.onnx.bak or x/t/y",
                    "cannot open /tmp/x.png or /m/isnet.onnx.bak or x/t/y"},
        hiding_case{"no path", "truncated file", "truncated file"}),
    [](const auto &info) {
        std::string name = info.param.name;
        for (char &c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST(UploadSpoolTest, bodies_count_by_what_they_bring_within_each_bound_and_give_it_back_when_they_go) {
    upload_spool spool({300, 200});
    std::string why;
    spool_place a = spool.open("a", 150, why);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a.add(150, why));
    spool_place empty = spool.open("a", 0, why);  // a body of no bytes takes a place too
    ASSERT_TRUE(empty);
    EXPECT_FALSE(spool.open("a", 51, why));  // would pass "a"'s share as it stands
    EXPECT_NE(why.find("this address"), std::string::npos);

    // A declared length holds nothing: both fit, and the first to bring its
    // bytes takes the room.
    spool_place b = spool.open("b", 150, why), c = spool.open("c", 100, why);
    ASSERT_TRUE(b);
    ASSERT_TRUE(c);
    ASSERT_TRUE(b.add(100, why));
    EXPECT_FALSE(c.add(100, why));
    EXPECT_NE(why.find("the server's upload space"), std::string::npos);
    EXPECT_EQ(spool.status().uploads, 4u);
    EXPECT_EQ(spool.status().bytes, 250u);

    spool_place moved = std::move(a);
    a.release();  // a moved-from place gives back nothing
    EXPECT_EQ(spool.status().bytes, 250u);
    moved.release();
    moved.release();
    empty.release();  // "a"'s last place, of no bytes, after its bytes went
    EXPECT_EQ(spool.status().bytes, 100u);
    spool_place again = spool.open("a", 200, why);  // given back as they went
    ASSERT_TRUE(again);
    EXPECT_TRUE(again.add(200, why));
}

}  // namespace
}  // namespace bgrm_tool
