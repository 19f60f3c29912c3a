// Checks ReadWriteGate without Python: readers together, a writer alone, a waiting writer
// keeping new readers out, and the calls a thread makes from inside its own claim.
// Prints "ok" and exits 0, or names the failure and exits 1.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "index/read_write_gate.h"

namespace {

using proxim::ReadWriteGate;
using Mode = ReadWriteGate::Mode;
using namespace std::chrono_literals;

bool failed = false;

void check(bool condition, const char* what) {
    if (!condition) {
        std::printf("failed: %s\n", what);
        failed = true;
    }
}

void enter(ReadWriteGate::Claim& claim) {
    while (!claim.enterWithin(50ms)) {
    }
}

/// The message of the ReentrantUse that claiming throws, or "" when it does not.
std::string refusal(ReadWriteGate& gate, Mode mode) {
    try {
        ReadWriteGate::Claim claim(gate, mode);
        claim.tryEnter();
        return "";
    } catch (const proxim::ReentrantUse& error) {
        return error.what();
    }
}

}  // namespace

int main() {
    ReadWriteGate gate;
    {
        // Readers share; a writer waits for them; a reader that comes after the writer waits too.
        std::optional<ReadWriteGate::Claim> first;
        first.emplace(gate, Mode::kRead);
        check(first->tryEnter(), "a reader enters a free gate");
        std::atomic<bool> writerIn{false};
        std::thread writer([&] {
            ReadWriteGate::Claim claim(gate, Mode::kWrite);
            enter(claim);
            writerIn = true;
            std::this_thread::sleep_for(20ms);
        });
        std::this_thread::sleep_for(50ms);
        check(!writerIn, "a writer waits for the reader inside");
        std::atomic<bool> lateReaderIn{false};
        std::atomic<bool> writerWasIn{false};
        std::thread lateReader([&] {
            ReadWriteGate::Claim claim(gate, Mode::kRead);
            enter(claim);
            writerWasIn = writerIn.load();
            lateReaderIn = true;
        });
        std::this_thread::sleep_for(50ms);
        check(!lateReaderIn, "a reader queues behind a waiting writer");
        // A read inside the first read goes ahead even past the waiting writer.
        std::optional<ReadWriteGate::Claim> nested;
        nested.emplace(gate, Mode::kRead);
        check(nested->tryEnter(), "a read inside a read of the same thread goes ahead");
        check(refusal(gate, Mode::kWrite) ==
                  "the index cannot change from inside its own distance function while it is read",
              "a change inside a read is refused");
        nested.reset();
        check(!writerIn, "the writer still waits for the outer read");
        first.reset();
        writer.join();
        lateReader.join();
        check(writerWasIn, "the late reader entered after the writer");
    }
    {
        ReadWriteGate::Claim change(gate, Mode::kWrite);
        check(change.tryEnter(), "a writer enters a free gate");
        check(refusal(gate, Mode::kRead) ==
                  "the index cannot be used from inside its own distance function while it changes",
              "a read inside a change is refused");
        check(refusal(gate, Mode::kWrite) ==
                  "the index cannot be used from inside its own distance function while it changes",
              "a change inside a change is refused");
    }
    {
        // A writer that gives up unentered lets the readers behind it in.
        ReadWriteGate::Claim reader(gate, Mode::kRead);
        reader.tryEnter();
        std::thread gaveUp([&] {
            ReadWriteGate::Claim claim(gate, Mode::kWrite);
            check(!claim.enterWithin(10ms), "a writer cannot enter past a reader");
        });
        gaveUp.join();
        std::thread another([&] {
            ReadWriteGate::Claim claim(gate, Mode::kRead);
            check(claim.tryEnter(), "a reader enters once the waiting writer gave up");
        });
        another.join();
    }
    {
        // Many readers and writers: the writers' counter is never seen half-changed, and
        // every writer gets in.
        long shared[2] = {0, 0};
        std::atomic<bool> torn{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    ReadWriteGate::Claim claim(gate, Mode::kRead);
                    enter(claim);
                    if (shared[0] != shared[1]) torn = true;
                }
            });
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 500; ++i) {
                    ReadWriteGate::Claim claim(gate, Mode::kWrite);
                    enter(claim);
                    ++shared[0];
                    ++shared[1];
                }
            });
        for (std::thread& thread : threads) thread.join();
        check(!torn, "no reader sees a change under way");
        check(shared[0] == 1000 && shared[1] == 1000, "every change went in");
    }
    if (failed) return 1;
    std::printf("ok\n");
    return 0;
}
