/*
 * Exercises add_filename_preview on real files in a temporary directory: the cleaned suffix, the
 * refusal to take a name in use, and the rename when renameat2 answers EINVAL. The tests set
 * global_settings.filename_preview before the call, because the length is read from there and not
 * passed in. They check the result, the path buffer and the files on disk together, since the
 * three must agree on whether a rename took place.
 */
#include "spooler/msgfiles/preview.h"

#include <cerrno>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "spooler/msgfiles/msgfiles_test_util.h"
#include "support/seccomp.h"

class Preview : public temp_dir_test {};

TEST_F(Preview, RenamesWithCleanedText)
{
    // Text is mapped byte by byte: with length 4, E9 74 E9 21 gives "ete_", as E9 is in the map
    // and "!" is not. The UTF-8 pair C3 A9 gives two underscores.
    struct row {
        int length;
        const char *text;
        int alphabet;
        const char *suffix;   // nullptr: not renamed
    } rows[] = {
        {8, "Hello, world", 0, "-Hello__w"},
        {8, "Hello, world", 2, "-ucs2"},
        {8, "Hello, world", 1, "-binary"},
        {0, "Hello", 0, nullptr},
        {4, "\xE9t\xE9!", 0, "-ete_"},
        {4, "\xC3\xA9t", 0, "-__t"},
        {6, "a/b;`$(", 0, "-a_b__S"},
        {9, "a/b;`$(x)", 0, "-a_b__S_x_"},
        {5, nullptr, 0, nullptr},
    };
    // The number keeps a row's file apart from those that earlier rows left renamed.
    int n = 0;
    for (const auto &r : rows) {
        std::string name = path("LTE1.a1b2c" + std::to_string(n++));
        write_file(name, "From: 1\n\nx");
        global_settings.filename_preview = r.length;
        char buf[PREVIEW_PATH_SIZE];
        strcpy(buf, name.c_str());
        int renamed = add_filename_preview(buf, r.text, r.alphabet);
        if (!r.suffix) {
            EXPECT_EQ(renamed, 0);
            EXPECT_EQ(std::string(buf), name);
            EXPECT_TRUE(file_exists(name));
        } else {
            EXPECT_EQ(renamed, 1) << r.suffix;
            EXPECT_EQ(std::string(buf), name + r.suffix);
            EXPECT_TRUE(file_exists(name + r.suffix));
            EXPECT_FALSE(file_exists(name));
        }
    }
}

TEST_F(Preview, NeverReplacesAnExistingFile)
{
    std::string name = path("LTE1.abc");
    write_file(name, "From: 1\n\nfirst");
    write_file(name + "-Hi", "From: 2\n\nsecond");
    global_settings.filename_preview = 4;
    char buf[PREVIEW_PATH_SIZE];
    strcpy(buf, name.c_str());
    EXPECT_EQ(add_filename_preview(buf, "Hi", 0), 0);
    EXPECT_EQ(std::string(buf), name);
    EXPECT_EQ(read_file(name), "From: 1\n\nfirst");
    EXPECT_EQ(read_file(name + "-Hi"), "From: 2\n\nsecond");
}

// Without RENAME_NOREPLACE (older kernels, some flash file systems) renameat2
// answers EINVAL.
TEST_F(Preview, FallsBackToAPlainRenameWithoutNoReplace)
{
    std::string fresh = path("LTE1.fresh"), taken = path("LTE1.taken");
    write_file(fresh, "From: 1\n\nfirst");
    write_file(taken, "From: 1\n\nmine");
    write_file(taken + "-Hi", "From: 2\n\nother");
    global_settings.filename_preview = 4;
    // A seccomp filter cannot be taken off again, so a child installs it and the test runner keeps
    // its renameat2.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!refuse_syscall(__NR_renameat2, EINVAL))
            _exit(99);
        char a[PREVIEW_PATH_SIZE], b[PREVIEW_PATH_SIZE];
        strcpy(a, fresh.c_str());
        strcpy(b, taken.c_str());
        // Exit value 1 stands for a wrong outcome on the free name, 2 for one on the taken name
        // and 3 for both, which keeps 99 distinct for a filter that was not installed.
        int code = add_filename_preview(a, "Hi", 0) == 1 && std::string(a) == fresh + "-Hi" ? 0 : 1;
        code |= add_filename_preview(b, "Hi", 0) == 0 && std::string(b) == taken ? 0 : 2;
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 99) << "cannot install the seccomp filter";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(fresh + "-Hi"), "From: 1\n\nfirst");
    EXPECT_FALSE(file_exists(fresh));
    EXPECT_EQ(read_file(taken), "From: 1\n\nmine");
    EXPECT_EQ(read_file(taken + "-Hi"), "From: 2\n\nother");
}
