#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace proxim {

/// Thrown for a call that a thread makes on an index it is already inside, from the index's
/// own distance function: waiting would never end (the call it is inside cannot finish before
/// it), and going ahead would read or change the tree under the running call.
class ReentrantUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Who may be inside one index at once: any number of readers (searches, lookups, the
/// state), or one writer (a change) alone. A writer waits for the readers under way; from the
/// moment a writer waits, new readers queue behind it, so that a stream of readers cannot
/// keep a change out for ever. Nothing here knows how its callers wait: a claim can be tried,
/// or waited for in slices, between which the caller may look for interrupts.
///
/// A thread inside the index may come back from inside the distance function of its own call.
/// A read inside a read goes ahead at once, even past a waiting writer (that writer waits for
/// the outer read, which waits for the inner one); any other call inside a call is refused
/// with ReentrantUse.
class ReadWriteGate {
public:
    enum class Mode { kRead, kWrite };

    /// One call's claim on the gate. Constructing it throws ReentrantUse (see above); a write
    /// claim keeps new readers out from then on, until it is entered and left, or given up by
    /// destroying it unentered.
    class Claim {
    public:
        Claim(ReadWriteGate& gate, Mode mode);
        ~Claim();
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

        /// Enters if that needs no waiting.
        bool tryEnter();
        /// Enters, waiting up to `slice`; whether it entered.
        bool enterWithin(std::chrono::milliseconds slice);
        bool entered() const { return entered_; }

    private:
        bool mayEnter() const;
        void enter();

        ReadWriteGate& gate_;
        Mode mode_;
        /// A read from inside a read of the same thread.
        bool nested_ = false;
        bool entered_ = false;
    };

    ReadWriteGate() = default;
    ReadWriteGate(const ReadWriteGate&) = delete;
    ReadWriteGate& operator=(const ReadWriteGate&) = delete;

private:
    bool isReader(std::thread::id thread) const;

    std::mutex lock_;
    std::condition_variable changed_;
    /// One entry per read claim inside, by thread (a thread inside twice is listed twice).
    std::vector<std::thread::id> readers_;
    bool writing_ = false;
    std::thread::id writer_;
    std::size_t waitingWriters_ = 0;
};

}  // namespace proxim
