#pragma once

#include <optional>

#include "index/read_write_gate.h"

namespace vireo {

/// One call's access to an index (see proxim::ReadWriteGate): constructed with the
/// interpreter lock held, it returns once the call may go ahead.
///
/// When it has to wait, it waits without the interpreter lock, so that the calls it waits for
/// can go on: one with a Python metric needs the lock for every distance, and one without it
/// needs it to end. No thread ever waits for the gate while it holds the interpreter lock, so
/// a thread inside the gate that waits for the interpreter lock always gets it. Every ~50 ms
/// the lock is taken back to run pending signal handlers: Ctrl-C raises KeyboardInterrupt
/// from the wait, and the call has changed nothing.
///
/// Throws proxim::ReentrantUse (RuntimeError) for a call from inside the index's own distance
/// function that may not go ahead.
class IndexAccess {
public:
    IndexAccess(proxim::ReadWriteGate& gate, proxim::ReadWriteGate::Mode mode);
    IndexAccess(const IndexAccess&) = delete;
    IndexAccess& operator=(const IndexAccess&) = delete;

private:
    proxim::ReadWriteGate::Claim claim_;
};

/// A call that reads the index, and one that changes it.
struct ReadAccess : IndexAccess {
    explicit ReadAccess(proxim::ReadWriteGate& gate) : IndexAccess(gate, proxim::ReadWriteGate::Mode::kRead) {}
};
struct WriteAccess : IndexAccess {
    explicit WriteAccess(proxim::ReadWriteGate& gate) : IndexAccess(gate, proxim::ReadWriteGate::Mode::kWrite) {}
};

/// A call that reads two indexes together (the same one twice: read once). Every such call
/// enters the two in one order, by address, so that two calls over the same indexes in
/// opposite orders cannot wait on each other behind a change.
class ReadBoth {
public:
    ReadBoth(proxim::ReadWriteGate& a, proxim::ReadWriteGate& b) : first_(&a < &b ? a : b) {
        if (&a != &b) second_.emplace(&a < &b ? b : a);
    }

private:
    ReadAccess first_;
    std::optional<ReadAccess> second_;
};

}  // namespace vireo
