/*
 * Admits claims by bookkeeping under one mutex, with a condition variable to wake those that wait.
 * A claim registers on construction, enters through tryEnter or enterWithin, and its destructor
 * undoes just the stage it had reached.
 */
#include "index/read_write_gate.h"

#include <algorithm>

namespace proxim {

bool ReadWriteGate::isReader(std::thread::id thread) const {
    return std::find(readers_.begin(), readers_.end(), thread) != readers_.end();
}

ReadWriteGate::Claim::Claim(ReadWriteGate& gate, Mode mode) : gate_(gate), mode_(mode) {
    const std::thread::id self = std::this_thread::get_id();
    const std::lock_guard<std::mutex> guard(gate_.lock_);
    if (gate_.writing_ && gate_.writer_ == self)
        throw ReentrantUse("the index cannot be used from inside its own distance function while it changes");
    if (gate_.isReader(self)) {
        if (mode == Mode::kWrite)
            throw ReentrantUse("the index cannot change from inside its own distance function while it is read");
        nested_ = true;
        return;
    }
    // Counted last, after the throws: a constructor that throws runs no destructor to take the
    // count back.
    if (mode == Mode::kWrite) ++gate_.waitingWriters_;
}

// Must run on the thread that entered, since a read's entry is found by the current thread's id.
ReadWriteGate::Claim::~Claim() {
    {
        const std::lock_guard<std::mutex> guard(gate_.lock_);
        if (!entered_) {
            if (mode_ == Mode::kWrite && !nested_) --gate_.waitingWriters_;
        } else if (mode_ == Mode::kWrite) {
            gate_.writing_ = false;
        } else {
            // Any one entry of this thread: they are all alike.
            gate_.readers_.erase(std::find(gate_.readers_.begin(), gate_.readers_.end(), std::this_thread::get_id()));
        }
    }
    // Readers queued behind a writer, or a writer waiting for the last reader.
    gate_.changed_.notify_all();
}

// Needs lock_ held. With one reader inside and one writer waiting, another thread's read gets
// false, a nested read true.
bool ReadWriteGate::Claim::mayEnter() const {
    if (nested_) return true;
    if (mode_ == Mode::kRead) return !gate_.writing_ && gate_.waitingWriters_ == 0;
    return !gate_.writing_ && gate_.readers_.empty();
}

void ReadWriteGate::Claim::enter() {
    if (mode_ == Mode::kRead) {
        // If push_back throws, entered_ is still false, so the destructor looks for no entry.
        gate_.readers_.push_back(std::this_thread::get_id());
    } else {
        --gate_.waitingWriters_;
        gate_.writing_ = true;
        gate_.writer_ = std::this_thread::get_id();
    }
    entered_ = true;
}

bool ReadWriteGate::Claim::tryEnter() {
    if (entered_) return true;
    const std::lock_guard<std::mutex> guard(gate_.lock_);
    if (!mayEnter()) return false;
    enter();
    return true;
}

bool ReadWriteGate::Claim::enterWithin(std::chrono::milliseconds slice) {
    if (entered_) return true;
    std::unique_lock<std::mutex> guard(gate_.lock_);
    // The wait releases the lock; on false a write claim stays counted, so new readers keep
    // queueing between slices.
    if (!gate_.changed_.wait_for(guard, slice, [&] { return mayEnter(); })) return false;
    enter();
    return true;
}

}  // namespace proxim
