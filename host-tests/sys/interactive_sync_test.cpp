/*
 * Start synchronisation: what the other end of the console reads back for
 * what it sends, and that nothing past the "s" is taken from the console.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "fakes.h"
#include "test_utils/interactive_sync.h"

namespace {

const std::string HELP = "Help: Press s to start test, r to print it is ready\n";

struct SyncCase {
    const char *name;
    std::string sent;
    std::string answered;
    std::string left; /* still queued when the function returns */
};

const SyncCase SYNC_CASES[] = {
    { "start at once", "s", HELP + "START\n", "" },
    { "ready", "rs", HELP + "READY\nSTART\n", "" },
    { "line ends are silent", "r\r\ns", HELP + "READY\nSTART\n", "" },
    { "anything else gets the help", "xS\xffs", HELP + HELP + HELP + HELP + "START\n", "" },
    { "a zero byte is not the start", std::string("\0s", 2), HELP + HELP + "START\n", "" },
    { "bytes after the s stay queued", "rsr\n", HELP + "READY\nSTART\n", "r\n" },
};

class InteractiveSync : public ::testing::TestWithParam<SyncCase> {};

TEST_P(InteractiveSync, AnswersEachByteAndReturnsOnS)
{
    const SyncCase &c = GetParam();
    fake_console_out.clear();
    fake_console_in = c.sent;
    test_utils_interactive_sync();
    EXPECT_EQ(fake_console_out, c.answered);
    EXPECT_EQ(fake_console_in, c.left);
}

INSTANTIATE_TEST_SUITE_P(Exchanges, InteractiveSync, ::testing::ValuesIn(SYNC_CASES),
                         [](const auto &info) {
                             std::string name;
                             for (const char ch : std::string(info.param.name)) {
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

} // namespace
