// The crash test: the real engine sends and receives while it is killed at
// random moments, with every rename, link and fsync slowed to flash speed by
// a preloaded shim. Nothing may be lost or half-written; a message may go out
// twice only as the one part whose answer the kill took, and each such part
// is counted in the log.
#include <gtest/gtest.h>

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

#include "support/deliver_pdu.h"
#include "support/dir_list.h"
#include "support/engine.h"
#include "support/modemsim.h"
#include "support/submit_pdu.h"

namespace {

std::vector<std::string> message_names(const std::string &dir)
{
    std::vector<std::string> names;
    for (const std::string &name : visible_names(dir))
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".LOCK") != 0)
            names.push_back(name);
    return names;
}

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
    while (text.size() < 400)
        text += char('a' + text.size() % 26);
    return text;
}

}  // namespace

TEST(CrashTest, RandomKillsOnASlowFileSystemLoseNothingAndCountEveryDuplicate)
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
    for (int k = 0; k < kills; k++) {
        // The kill moment itself is what is random here, not a wait for a condition.
        usleep((useconds_t)std::uniform_int_distribution<int>(300, 1500)(random) * 1000);
        ASSERT_EQ(kill(-run->pid(), SIGKILL), 0);
        ASSERT_TRUE(run->wait_group_gone(10000));
        run = std::make_unique<engine_run>();
        ASSERT_TRUE(run->start(eo)) << run->error();
        run->keep_directory();
    }
    ASSERT_TRUE(poll_until([&] { return message_names(dir + "/sent").size() + message_names(dir + "/failed").size() ==
                                            (size_t)outgoing_files &&
                                        message_names(dir + "/checked").empty() && sim.stored_count() == 0; },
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
    std::map<std::string, int> singles;
    std::map<std::pair<int, int>, int> parts;  // (reference, part) -> copies
    std::set<int> references;
    size_t total = 0;
    for (const std::string &pdu : sim.sent_pdus()) {
        submit s = decode_submit(pdu);
        total++;
        if (s.udh.size() == 5) {
            parts[{s.udh[2], s.udh[4]}]++;
            references.insert(s.udh[2]);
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
    EXPECT_EQ(references.size(), (size_t)outgoing_files / 2) << "a message went again with a new reference";
    EXPECT_EQ(parts.size(), references.size() * 3);
    int counted = 0;
    for (size_t at = log.find("possible duplicates"); at != std::string::npos; at = log.find("possible duplicates", at + 1))
        counted++;
    EXPECT_LE(duplicates, counted) << log;
    printf("[ crash    ] seed %u: %i kills, %zu PDUs at the modem, %i duplicate parts, %i counted as possible, "
           "%zu files sent, %zu messages received, 0 lost\n",
           seed, kills, total, duplicates, counted, message_names(dir + "/sent").size(), received.size());
    if (!::testing::Test::HasFailure())
        system(("rm -rf '" + dir + "'").c_str());
}
