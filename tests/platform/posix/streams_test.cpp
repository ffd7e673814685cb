// The converter's output on its way to standard error: control bytes
// escaped, UTF-8 kept, wherever a read splits it.
#include "helpers.h"
#include "posix.h"

namespace {

// The escaped text of bytes given in two pieces, split at `at`.
std::string escaped_split(const std::string &bytes, size_t at)
{
    std::vector<char> out(ESCAPED_SIZE(bytes.size()) * 2);
    size_t n = escape_output(bytes.data(), at, out.data());
    n += escape_output(bytes.data() + at, bytes.size() - at, out.data() + n);
    n += escape_output_end(out.data() + n);
    return std::string(out.data(), n);
}

TEST(PlatformStreams, ConverterOutputHasItsControlBytesEscapedAndItsUtf8Kept)
{
    struct {
        std::string bytes, expected;
    } cases[] = {
        {"plain text, a\ttab and \\ backslashes\n", "plain text, a\ttab and \\ backslashes\n"},
        // The clipboard, the screen, the title, the cursor, the bell.
        {"\x1b]52;c;c2VjcmV0\x07", "\\033]52;c;c2VjcmV0\\007"},
        {"\x1b[2J\x1b[H", "\\033[2J\\033[H"},
        {"\x1b]0;title\x1b\\", "\\033]0;title\\033\\"},
        {"over\rwritten\b\x7f", "over\\015written\\010\\177"},
        {std::string("nul\0byte", 8), "nul\\000byte"},
        // UTF-8 of two, three and four bytes stays.
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n"},
        {"\xc2\xa0\xef\xbf\xbd\xf4\x8f\xbf\xbf", "\xc2\xa0\xef\xbf\xbd\xf4\x8f\xbf\xbf"},
        // The C1 controls (CSI is U+009B), and what is no UTF-8.
        {"\xc2\x9b" "2J\xc2\x85", "\\302\\233" "2J\\302\\205"},
        {"\x9b" "2J", "\\233" "2J"},
        {"\x80\xbf\xc0\xaf\xc1\xbf\xf5\x80\xff", "\\200\\277\\300\\257\\301\\277\\365\\200\\377"},
        // Overlong, surrogate and past U+10FFFF.
        {"\xe0\x80\xaf\xed\xa0\x80\xf0\x80\x80\x80\xf4\x90\x80\x80",
         "\\340\\200\\257\\355\\240\\200\\360\\200\\200\\200\\364\\220\\200\\200"},
        // A sequence cut short, by another byte or by the end.
        {"\xe2\x82(\xc3", "\\342\\202(\\303"},
        {"\xf0\x9f\x98\n", "\\360\\237\\230\n"},
    };
    for (auto &c : cases)
        for (size_t at = 0; at <= c.bytes.size(); at++)
            EXPECT_EQ(escaped_split(c.bytes, at), c.expected) << "split at " << at << " of [" << c.expected << "]";
}

// Through a real run: what a figure prints on the converter's standard
// error reaches ours escaped, while the watcher sees it as it was.
TEST(PlatformStreams, ChildOutputReachesStandardErrorEscaped)
{
    Scratch scratch;
    std::string err = scratch / "err";
    const char *const argv[] = {"sh", "-c", "printf 'a\\033]52;c;eA==\\007b\\033[2J\\n'; printf '\\303'; printf '\\251\\n'", nullptr};
    std::string seen;
    {
        CapturedStderr captured(err);
        EXPECT_EQ(platform_system(argv, collect, &seen), 0);
    }
    EXPECT_EQ(seen, "a\x1b]52;c;eA==\x07" "b\x1b[2J\n\xc3\xa9\n");
    EXPECT_EQ(read_file(err), "a\\033]52;c;eA==\\007b\\033[2J\n\xc3\xa9\n");
}

} // namespace
