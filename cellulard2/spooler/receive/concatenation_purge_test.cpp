// The purge of the concatenation storage against a real spool directory:
// parts older than the expiry age leave the storage, written out as
// incomplete messages or dropped; everything else stays as it was.
#include "spooler/receive/concatenation_purge.h"

#include <dirent.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "foundation/sys.h"
#include "spooler/receive/concat_storage.h"
#include "spooler/receive/receive_spool_test_support.h"
#include "spooler/receive/received_file.h"
#include "support/deliver_pdu.h"
#include "support/dir_list.h"

namespace {

const long HOUR = 3600;

// A storage line of part `part` of 3, sent seconds_ago before now.
std::string part_line(int part, long seconds_ago, bool wide = false, const std::string &text = "Part",
                      int reference = 0x2A)
{
    deliver_spec spec;
    spec.udh = concat_udh(reference, 3, part, wide);
    spec.text = text;
    spec.stamp = stamp_seconds_ago(seconds_ago);
    concat_part key;
    key.kind = wide ? 2 : 1;
    key.reference = reference;
    key.parts = 3;
    key.part = part;
    return concat_part_prefix(key) + deliver_pdu(spec);
}

class ConcatPurge : public ReceiveSpoolTest {
protected:
    void put_storage(const std::vector<std::string> &lines)
    {
        std::string text;
        for (const std::string &line : lines)
            text += line + "\n";
        write_file(storage, text);
    }

    // Files of the incoming directory other than the storage.
    std::vector<std::string> written() const
    {
        std::vector<std::string> names;
        for (const std::string &name : visible_names(incoming))
            if (name != "LTE1-concatenated")
                names.push_back(incoming + "/" + name);
        return names;
    }

    // Every name in the directory, hidden ones too.
    static size_t entries(const std::string &directory)
    {
        size_t n = 0;
        DIR *d = opendir(directory.c_str());
        while (dirent *e = d ? readdir(d) : nullptr)
            n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
        if (d)
            closedir(d);
        return n;
    }
};

TEST_F(ConcatPurge, ExpiredPartsAreWrittenOutOrDroppedAndTheRestStays)
{
    const std::string young = part_line(2, HOUR), future = part_line(3, -48 * HOUR);
    struct {
        const char *what;
        std::string old_line;
        int purge_read;
    } cases[] = {
        {"8-bit, written out", part_line(1, 25 * HOUR, false, "Old part"), 1},
        {"16-bit, written out", part_line(1, 25 * HOUR, true, "Old part"), 1},
        {"8-bit, dropped", part_line(1, 25 * HOUR, false, "Old part"), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string &name : written())
            sys_unlink_quietly(name.c_str());
        clear_log();
        global_settings.ic_purge_read = c.purge_read;
        put_storage({young, c.old_line, future});
        purge_concatenation_storage();
        EXPECT_EQ(read_file(storage), young + "\n" + future + "\n");
        std::vector<std::string> files = written();
        ASSERT_EQ(files.size(), c.purge_read ? 1u : 0u);
        if (c.purge_read) {
            std::string file = read_file(files[0]);
            EXPECT_NE(file.find("\nIncomplete: yes\n"), std::string::npos) << file;
            EXPECT_NE(file.find("\nUDH-DATA: "), std::string::npos) << file;
            EXPECT_EQ(body(file), "Old part");
            EXPECT_NE(log_text().find("Wrote an incoming incomplete message file"), std::string::npos);
        } else {
            EXPECT_NE(log_text().find("Dropped an expired part 1/3 from 358401234567"), std::string::npos)
                << log_text();
        }
    }
}

TEST_F(ConcatPurge, NothingChangesWithoutAnExpiredPart)
{
    const std::string text = part_line(1, HOUR) + "\n" + part_line(2, 2 * HOUR) + "\n";
    struct {
        const char *what;
        int hours, minutes;
        std::string storage;
        bool logged;
    } cases[] = {
        {"every part young", 24, 0, text, true},
        {"purge switched off", 0, 0, part_line(1, 50 * HOUR) + "\n", false},
        {"empty storage", 24, 0, "", false},
        {"no storage", 24, 0, "-", false},
        {"undecodable and foreign lines", 0, 1,
         "05 00 03 2A 03 01 0791534850020200440C91\nsomething else\n06 08\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clear_log();
        sys_unlink_quietly(storage.c_str());
        if (c.storage != "-")
            write_file(storage, c.storage);
        global_settings.ic_purge_hours = c.hours;
        global_settings.ic_purge_minutes = c.minutes;
        purge_concatenation_storage();
        EXPECT_EQ(exists(storage), c.storage != "-");
        if (c.storage != "-") {
            EXPECT_EQ(read_file(storage), c.storage);
        }
        EXPECT_TRUE(written().empty());
        EXPECT_EQ(log_text().find("Checking if concatenation storage has expired message parts") !=
                      std::string::npos,
                  c.logged);
        // No temporary left behind either.
        EXPECT_EQ(entries(incoming), c.storage != "-" ? 1u : 0u);
    }
}

TEST_F(ConcatPurge, APartThatCannotBeWrittenOutWaitsForTheNextPurge)
{
    std::string saved = dir + "/saved";
    mkdir(saved.c_str(), 0755);
    copy_text(global_settings.saved, PATH_TEXT, saved.c_str());
    copy_text(global_settings.incoming, PATH_TEXT, (dir + "/missing").c_str());
    storage = saved + "/LTE1-concatenated";
    const std::string old = part_line(1, 30 * HOUR);
    put_storage({old});
    purge_concatenation_storage();
    EXPECT_EQ(read_file(storage), old + "\n");

    copy_text(global_settings.incoming, PATH_TEXT, incoming.c_str());
    purge_concatenation_storage();
    EXPECT_FALSE(exists(storage));
    EXPECT_EQ(written().size(), 1u);
}

// Runs fn in a forked child; its wait status.
template <typename F> int in_child(F fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        fn();
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

TEST_F(ConcatPurge, AStorageThatCannotBeRewrittenWritesNothingOut)
{
    std::vector<std::string> lines;
    for (int i = 0; i < 6; i++)
        lines.push_back(part_line(2, HOUR, false, std::string(150, (char)('a' + i)), 0x30 + i));
    lines.push_back(part_line(1, 30 * HOUR, false, "Old part"));
    put_storage(lines);
    std::string before = read_file(storage);
    // Room for a message file, not for the new storage nor a longer old one.
    int status = in_child([] {
        struct rlimit limit = {800, 800};
        signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &limit);
        purge_concatenation_storage();
        purge_concatenation_storage();
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(written().empty());
    EXPECT_EQ(read_file(storage), before);
    // Once it can be rewritten, the part is written out once.
    purge_concatenation_storage();
    purge_concatenation_storage();
    ASSERT_EQ(written().size(), 1u);
    EXPECT_EQ(body(read_file(written()[0])), "Old part");
    EXPECT_EQ(storage_lines().size(), 6u);
}

// Set by the child: the file announcement at which it is killed.
int kill_at_file;

void kill_at_announcement(const char *)
{
    if (--kill_at_file == 0)
        kill(getpid(), SIGKILL);
}

TEST_F(ConcatPurge, AKillDuringThePurgeWritesEachPartOnce)
{
    const int parts = 40;
    struct {
        int kill_before;
        int preview;   // the written files are renamed after their text
    } cases[] = {{1, 0}, {7, 0}, {parts, 0}, {7, 10}};
    for (const auto &c : cases) {
        int kill_before = c.kill_before;
        global_settings.filename_preview = c.preview;
        SCOPED_TRACE("killed before file " + std::to_string(kill_before) + ", preview " +
                     std::to_string(c.preview));
        for (const std::string &name : written())
            sys_unlink_quietly(name.c_str());
        std::vector<std::string> lines;
        for (int i = 0; i < parts; i++)
            lines.push_back(part_line(1 + i % 3, 30 * HOUR, false, "Part " + std::to_string(i), i));
        put_storage(lines);
        int status = in_child([kill_before] {
            kill_at_file = kill_before;
            set_received_file_announcer(kill_at_announcement);
            purge_concatenation_storage();
        });
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_EQ(written().size(), (size_t)kill_before - 1);
        // The restart's purge writes the rest.
        purge_concatenation_storage();
        std::vector<std::string> texts;
        for (const std::string &name : written())
            texts.push_back(body(read_file(name)));
        std::sort(texts.begin(), texts.end());
        std::vector<std::string> expected;
        for (int i = 0; i < parts; i++)
            expected.push_back("Part " + std::to_string(i));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(texts, expected);
        EXPECT_FALSE(exists(storage));
    }
}

}   // namespace
