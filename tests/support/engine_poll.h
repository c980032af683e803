// Bounded polling for the engine harness (a template, so it lives in a header).
#pragma once

#include <chrono>
#include <thread>

template <typename F> bool poll_until(F cond, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
