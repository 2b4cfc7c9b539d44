// The libraries' warnings kept while the daemon subscribes: what is kept,
// that each line still goes on to the handler before, and that handler put
// back at the end.
#include "library-warnings.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

std::vector<std::string> passed_on;

void note_line(const gchar *domain, GLogLevelFlags, const gchar *message, gpointer)
{
    passed_on.push_back(std::string(domain ? domain : "") + ": " + message);
}

TEST(LibraryWarnings, KeepsWarningsAndWorseAndPutsTheHandlerBack)
{
    GLogFunc before = g_log_set_default_handler(note_line, nullptr);
    hk::keep_library_warnings();
    g_log("lib", G_LOG_LEVEL_WARNING, "cannot connect");
    g_log("lib", G_LOG_LEVEL_INFO, "connecting");
    g_log("other", G_LOG_LEVEL_WARNING, "%s", "gone");
    EXPECT_EQ("lib: cannot connect; other: gone", hk::end_library_warnings());
    EXPECT_EQ((std::vector<std::string>{"lib: cannot connect", "lib: connecting", "other: gone"}),
              passed_on);

    // The handler before is in place again, and nothing more is kept.
    EXPECT_EQ(note_line, g_log_set_default_handler(note_line, nullptr));
    g_log("lib", G_LOG_LEVEL_WARNING, "later");
    hk::keep_library_warnings();
    EXPECT_EQ("", hk::end_library_warnings());
    EXPECT_EQ(4u, passed_on.size());
    g_log_set_default_handler(before, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
