/*
 * Tests the shared request buffer first within one process and then across forks. The fixture maps
 * and empties the buffer before each test, so the children forked later share it with the parent.
 * Children report through their exit codes, which the parent collects with waitpid, because a
 * failed expectation in a child would not reach the parent's test result.
 */
#include "foundation/shared_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct SharedRequest : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(shared_request_init()); }
};

// Bounds the waiting loops of parent and children, so a lost request ends in a failed test and not
// in a hang.
bool past(std::chrono::steady_clock::time_point deadline)
{
    return std::chrono::steady_clock::now() >= deadline;
}

}   // namespace

TEST_F(SharedRequest, OnlyTheNamedHandlerTakesIt)
{
    struct {
        const char *request, *name;
        bool taken;
    } cases[] = {
        {"LTE1 Quo3: mainprocess, problem", "LTE1", true},
        {"LTE1 Quo3: mainprocess, problem", "LTE2", false},
        {"LTE10 text", "LTE1", false},   // a longer name that begins with it
        {"LTE1", "LTE1", false},         // the name without a blank after it
        {"LTE1text", "LTE1", false},
        {"LTE1 x", "", false},
    };
    for (const auto &c : cases) {
        // A refused case leaves its request in the buffer, which would make the next place fail,
        // so each case starts from an emptied one.
        ASSERT_TRUE(shared_request_init());
        ASSERT_TRUE(shared_request_place(c.request)) << c.request;
        // Starts empty so that a refused take can be seen to leave out untouched.
        char out[SHARED_REQUEST_SIZE] = "";
        EXPECT_EQ(shared_request_take(c.name, out, sizeof out), c.taken ? 1 : 0) << c.request;
        EXPECT_EQ(std::string(out), c.taken ? c.request : "") << c.request;
        EXPECT_EQ(shared_request_pending(), c.taken ? 0 : 1) << c.request;
        // What stays is left exactly as it was.
        if (!c.taken) {
            EXPECT_STREQ(shared_buffer, c.request);
        }
    }
}

TEST_F(SharedRequest, OneRequestAtATimeCutTo255)
{
    EXPECT_TRUE(shared_request_place("LTE1 first"));
    EXPECT_FALSE(shared_request_place("LTE1 second"));
    EXPECT_STREQ(shared_buffer, "LTE1 first");
    char out[SHARED_REQUEST_SIZE];
    ASSERT_TRUE(shared_request_take("LTE1", out, sizeof out));

    // 5 + 400 = 405 characters go in; the cut to 255 keeps "LTE1 " and 250 of the x's.
    std::string longer = "LTE1 " + std::string(400, 'x');
    EXPECT_TRUE(shared_request_place(longer.c_str()));
    ASSERT_TRUE(shared_request_take("LTE1", out, sizeof out));
    EXPECT_EQ(std::string(out), longer.substr(0, 255));
}

TEST_F(SharedRequest, ARequestPlacedAfterTheForkReachesTheChild)
{
    int pipe_fd[2];
    ASSERT_EQ(pipe(pipe_fd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // With its own copy of the write end open, the child would never see end of file if the
        // parent gave up before writing.
        close(pipe_fd[1]);
        char go;
        // Blocks until the parent has placed the request, so the text cannot have come along with
        // the fork.
        if (read(pipe_fd[0], &go, 1) != 1)
            _exit(2);
        char out[SHARED_REQUEST_SIZE] = "";
        if (!shared_request_take("LTE2", out, sizeof out))
            _exit(3);
        // _exit ends the child at once; returning would let it run the rest of the test program as
        // a second copy.
        _exit(std::string(out) == "LTE2 hello" ? 0 : 4);
    }
    close(pipe_fd[0]);
    ASSERT_TRUE(shared_request_place("LTE2 hello"));
    ASSERT_EQ(write(pipe_fd[1], "g", 1), 1);
    close(pipe_fd[1]);
    int status = -1;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child's taking emptied the parent's view too.
    EXPECT_FALSE(shared_request_pending());
}

TEST_F(SharedRequest, ManyProcessesTakeEachRequestOnce)
{
    // Two children race for 200 requests addressed to each in turn; every
    // request is taken exactly once, by the handler it names.
    const int rounds = 200;
    // Set before the forks, so the parent and both children work to the same deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t kids[2];
    for (int k = 0; k < 2; k++) {
        kids[k] = fork();
        if (kids[k] == 0) {
            const char *name = k == 0 ? "LTE1" : "LTE2";
            int got = 0;
            char out[SHARED_REQUEST_SIZE];
            while (got < rounds / 2 && !past(deadline)) {
                sched_yield();
                if (shared_request_take(name, out, sizeof out)) {
                    // Compares the first five characters, such as "LTE1 ", so a request for the
                    // other handler ends the child with code 5.
                    if (std::string(out).compare(0, 5, std::string(name) + " ") != 0)
                        _exit(5);
                    got++;
                }
            }
            _exit(got == rounds / 2 ? 0 : 6);
        }
    }
    // Even numbers go to LTE1 and odd ones to LTE2, 100 each. The buffer holds one request, so
    // each place waits until the child named before has taken its own.
    for (int i = 0; i < rounds; i++) {
        std::string text = std::string(i % 2 ? "LTE2" : "LTE1") + " request " + std::to_string(i);
        while (!shared_request_place(text.c_str()) && !past(deadline))
            sched_yield();
    }
    for (pid_t kid : kids) {
        int status = -1;
        waitpid(kid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_FALSE(shared_request_pending());
}
