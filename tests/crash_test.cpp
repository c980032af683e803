// The crash test: the real engine sends and receives while it is killed at
// random moments, with every rename, link and fsync slowed to flash speed by
// a preloaded shim. Nothing may be lost or half-written; a message may go out
// twice only as the one part whose answer the kill took, and each such part
// is counted in the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/clock.h"
#include "support/deliver_pdu.h"
#include "support/dir_list.h"
#include "support/engine.h"
#include "support/modemsim.h"
#include "support/submit_pdu.h"

namespace {

// Hidden entries the engine writes and must not leave behind.
int leftover_temporaries(const std::string &dir)
{
    int n = 0;
    for (const char *sub : {"/outgoing", "/checked", "/sent", "/failed", "/incoming"}) {
        std::string listing = dir + sub;
        FILE *ls = popen(("ls -a '" + listing + "' 2>/dev/null").c_str(), "r");
        if (!ls)
            continue;
        char line[512];
        while (fgets(line, sizeof line, ls))
            n += std::string(line).compare(0, 12, ".quorad-new.") == 0;
        pclose(ls);
    }
    return n;
}

std::string multipart_text(int i)
{
    std::string text = "long " + std::to_string(i) + " ";
    // Each message's letters run from its own offset: no two parts share a text.
    while (text.size() < 400)
        text += char('a' + (text.size() + (size_t)i * 5) % 26);
    return text;
}

}   // namespace

TEST(CrashTest, RandomStopsAndKillsOnASlowFileSystemLoseNothingAndCountEveryDuplicate)
{
    const int outgoing_files = 8, stored_messages = 10, kills = 10;
    unsigned seed = (unsigned)time(nullptr) ^ ((unsigned)getpid() << 8);
    std::mt19937 random(seed);
    RecordProperty("seed", (int)seed);

    modem_simulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    for (int i = 0; i < stored_messages; i++) {
        deliver_spec spec;
        spec.text = "received " + std::to_string(i);
        ASSERT_GT(sim.store("SM", 0, deliver_pdu(spec)), 0);
    }
    engine_options eo;
    eo.devices[0].device = sim.device();
    eo.devices[0].modem_disabled = false;
    eo.devices[0].settings = {"incoming = yes", "delaytime = 1", "startsleeptime = 0", "read_timeout = 2"};
    eo.global_settings = {"errorsleeptime = 1", "trust_outgoing = yes"};
    eo.notifier = true;
    eo.environment = {{"LD_PRELOAD", CD2_SLOW_FS}, {"SLOW_FS_MS", "30"}};

    auto run = std::make_unique<engine_run>();
    ASSERT_TRUE(run->start(eo)) << run->error();
    std::string dir = run->dir();
    run->keep_directory();
    eo.dir = dir;
    std::map<std::string, std::string> bodies;
    for (int i = 0; i < outgoing_files; i++) {
        std::string name = "out" + std::to_string(i);
        bodies[name] = i % 2 ? multipart_text(i) : "single " + std::to_string(i);
        ASSERT_TRUE(run->put_outgoing(name, "To: 358401234567\n\n" + bodies[name] + "\n"));
    }
    int stops = 0;
    double longest_stop = 0;
    for (int k = 0; k < kills; k++) {
        // The kill moment itself is what is random here, not a wait for a condition.
        usleep((useconds_t)std::uniform_int_distribution<int>(300, 1500)(random) * 1000);
        if (k % 3 == 2) {
            // Every third one is a service restart's stop: never a failed file, done within 10 s.
            double start = wall_seconds();
            ASSERT_TRUE(run->signal(SIGTERM));
            EXPECT_GE(run->wait_exit(20000), 0);
            ASSERT_TRUE(run->wait_group_gone(10000));
            longest_stop = std::max(longest_stop, wall_seconds() - start);
            stops++;
        } else {
            ASSERT_EQ(kill(-run->pid(), SIGKILL), 0);
            ASSERT_TRUE(run->wait_group_gone(10000));
        }
        run = std::make_unique<engine_run>();
        ASSERT_TRUE(run->start(eo)) << run->error();
        run->keep_directory();
    }
    ASSERT_TRUE(poll_until(
        [&] {
            return message_names(dir + "/sent").size() + message_names(dir + "/failed").size() ==
                       (size_t)outgoing_files &&
                   message_names(dir + "/checked").empty() && sim.stored_count() == 0;
        },
        90000))
        << run->log();
    run->signal(SIGTERM);
    run->wait_exit(20000);
    std::string log = run->log();

    // Sent: every file once, whole, none failed.
    EXPECT_TRUE(message_names(dir + "/failed").empty());
    for (const auto &b : bodies) {
        std::string file = read_text_file(dir + "/sent/" + b.first);
        EXPECT_EQ(file.find("To: 358401234567\n"), 0u) << b.first << "\n" << file;
        EXPECT_NE(file.find("\n\n" + b.second + "\n"), std::string::npos) << b.first << "\n" << file;
        // One result block, also when a kill came between writing it and the move.
        size_t first = file.find("\nSent: ");
        EXPECT_NE(first, std::string::npos) << b.first << "\n" << file;
        EXPECT_EQ(file.find("\nSent: ", first + 1), std::string::npos) << b.first << "\n" << file;
    }
    // Received: every stored message exactly once, whole.
    std::map<std::string, int> received;
    for (const std::string &name : message_names(dir + "/incoming")) {
        std::string file = read_text_file(dir + "/incoming/" + name);
        size_t body = file.find("\n\n");
        ASSERT_NE(body, std::string::npos) << name << "\n" << file;
        received[file.substr(body + 2, file.find('\n', body + 2) - body - 2)]++;
    }
    EXPECT_EQ(received.size(), (size_t)stored_messages);
    int received_twice = 0;
    for (const auto &r : received)
        received_twice += r.second - 1;
    EXPECT_EQ(received_twice, 0);
    EXPECT_EQ(leftover_temporaries(dir), 0);

    // At the modem: every message complete with one reference; extra copies
    // only of parts whose answer was lost, each counted in the log.
    // Each part is known by its text: message i's part k holds septets 153(k-1) on.
    std::map<std::string, std::pair<int, int>> part_of;
    for (int i = 1; i < outgoing_files; i += 2)
        for (int k = 0; k < 3; k++)
            part_of[multipart_text(i).substr((size_t)k * 153, 153)] = {i, k + 1};
    std::map<std::string, int> singles;
    std::map<std::pair<int, int>, int> parts;   // (message, part) -> copies
    std::map<int, std::set<int>> references;    // message -> concatenation references
    size_t total = 0;
    for (const std::string &pdu : sim.sent_pdus()) {
        submit s = decode_submit(pdu);
        total++;
        if (s.udh.size() == 5) {
            auto known = part_of.find(s.text);
            ASSERT_NE(known, part_of.end()) << "a part of no message: " << s.text;
            EXPECT_EQ(known->second.second, s.udh[4]);
            parts[known->second]++;
            references[known->second.first].insert(s.udh[2]);
        } else {
            singles[s.text]++;
        }
    }
    int duplicates = 0;
    for (const auto &p : parts)
        duplicates += p.second - 1;
    for (const auto &s : singles)
        duplicates += s.second - 1;
    EXPECT_EQ(singles.size(), (size_t)(outgoing_files + 1) / 2);
    EXPECT_EQ(parts.size(), (size_t)outgoing_files / 2 * 3);
    for (const auto &r : references)
        EXPECT_EQ(r.second.size(), 1u) << "message " << r.first << " went again with a new reference";
    int counted = 0;
    for (size_t at = log.find("possible duplicates"); at != std::string::npos;
         at = log.find("possible duplicates", at + 1))
        counted++;
    EXPECT_LE(duplicates, counted) << log;
    EXPECT_LT(longest_stop, 10.0);
    printf(
        "[ crash    ] seed %u: %i stops (longest %.1f s), %i kills, %zu PDUs at the modem, %i duplicate parts, %i counted as possible, "
        "%zu files sent, %zu messages received, 0 lost\n",
        seed, stops, longest_stop, kills - stops, total, duplicates, counted,
        message_names(dir + "/sent").size(), received.size());
    if (!::testing::Test::HasFailure())
        system(("rm -rf '" + dir + "'").c_str());
}
