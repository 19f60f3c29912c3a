#pragma once

// Every pair of points within a radius, by a traversal of two GNAT trees at once (or of one
// tree against itself). Included where a front door instantiates its tree.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "index/gnat_tree.h"
// (The join visits children with the search's own steps.)
#include "index/gnat_tree_search.h"
#include "index/parallel_for.h"

namespace proxim {

/// The dual-tree radius join over trees of one Policy. A pair of parts (a node's whole
/// subtree, or only its own points: its pivot and its leaf points) is decided once for all
/// the points in it: the triangle inequality on the distance between the two pivots and the
/// parts' radii rules out pairs of subtrees that hold no answer, and when one side is split
/// into its children, each child's ranges rule out siblings before their pivots are
/// measured. Pairs of parts that cannot be split further are measured a block at a time, one
/// point of one side against the other side's points the pivot distances leave in.
///
/// `Sides` says what the traversal measures and keeps:
///   double distance(Metric&, Slot x, Slot y)   a point of the first tree to one of the second;
///   void measure(Metric&, Slot x, const Slot* ys, std::size_t count, double* out)
///                                                    x to ys[0 .. count), in order;
///   bool liveX(Slot), liveY(Slot)                    whether a slot is an answer (not removed);
///   void found(std::size_t worker, Slot x, Slot y, double d)
///                                                    one answer, from the thread `worker`.
/// A self-join (both trees the same) visits every unordered pair of points once.
template <typename Policy>
class GnatJoin {
public:
    using Tree = GnatTree<Policy>;
    using Slot = typename Policy::Slot;
    using Node = typename Tree::Node;
    using Scratch = typename Tree::Scratch;

    GnatJoin(const Node* rootX, const Node* rootY, double radius) : rootX_(rootX), rootY_(rootY), radius_(radius) {}

private:
    /// A node's whole subtree, or (whole false) only its own points: its pivot and leaf points.
    /// Or (point not null) one of the node's own points alone.
    struct Part {
        const Node* node;
        bool whole;
        const Slot* point = nullptr;
    };

    /// A leaf of this many points or fewer, against a subtree, is better taken point by
    /// point: each point's distance to the subtree's pivots rules out more than the leaf's
    /// radius does (a leaf's radius under an edit distance is about as wide as any).
    static constexpr std::size_t kPointsApart = 8;
    /// A pair of parts that may hold answers, with the distance between their pivots; or, for
    /// `self`, the pairs within one part (y is x, d unused). A pair of parts measured in part
    /// (a join paused on it) goes on from x's own point `from` (in ownPoints' order).
    struct Task {
        Part x;
        Part y;
        double d;
        bool self;
        std::size_t from = 0;
    };

    /// The pairs still to visit that any thread may take. A thread works depth first on a stack
    /// of its own (the pending pairs stay few); while another thread has nothing to do, it
    /// hands over the oldest half of its stack (the largest pairs). So every thread, the
    /// calling one included, measures until the whole join is done: the calling thread keeps
    /// looking for an interrupt, and a failure stops every thread at its next pair.
    struct SharedTasks {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<Task> tasks;
        /// Threads with pairs of their own, and threads waiting for some.
        std::size_t busy = 0;
        std::atomic<std::size_t> hungry{0};
        std::atomic<bool> failed{false};
        /// Set by Traversal::pause: each thread puts its stack back here and returns.
        std::atomic<bool> pausing{false};
    };

public:
    /// Where a join stands between the calls of `resume`: the pairs of parts still to visit.
    /// A join run a part at a time (each part of its answers taken before the next is
    /// found) keeps one of these; `pause` asks the threads of a running `resume` to stop.
    class Traversal {
    public:
        Traversal() = default;
        Traversal(const Traversal&) = delete;
        Traversal& operator=(const Traversal&) = delete;

        /// Asks every thread of the running `resume` to stop once it has measured the point it
        /// is on (from any of them: from `sides.found`, say), what it had still to visit left
        /// in the traversal.
        void pause() { shared_.pausing.store(true, std::memory_order_relaxed); }
        /// Whether the join has visited every pair (false after a failure).
        bool done() const { return started_ && !shared_.failed && shared_.tasks.empty(); }
        /// Whether a failure (an exception from a thread) cut the join short: the pairs that
        /// thread had still to visit are lost, so it cannot go on.
        bool failed() const { return shared_.failed; }

    private:
        friend class GnatJoin;
        SharedTasks shared_;
        bool started_ = false;
    };

    /// Runs the whole join on metrics.size() threads (metrics[w], the evaluation that `sides`
    /// measures with, serving worker w).
    template <typename Sides, typename Metric>
    void run(Sides& sides, const std::vector<Metric*>& metrics) {
        Traversal traversal;
        resume(traversal, sides, metrics);
    }

    /// Runs the join from where `traversal` stands, on metrics.size() threads, until it is
    /// done or traversal.pause() is called; then what is left (pairs of parts, and a pair of
    /// leaves measured in part) stays in `traversal`
    /// for the next call, which may come with other metrics but must bring the same `sides`
    /// (or ones that measure alike). A failure rethrows here and leaves the traversal
    /// failed(): std::logic_error for a call after that.
    template <typename Sides, typename Metric>
    void resume(Traversal& traversal, Sides& sides, const std::vector<Metric*>& metrics) {
        SharedTasks& shared = traversal.shared_;
        if (shared.failed) throw std::logic_error("the join was cut short by a failure and cannot go on");
        if (!traversal.started_) {
            traversal.started_ = true;
            if (rootX_ == nullptr || rootY_ == nullptr) return;
            if (rootX_ == rootY_)
                shared.tasks.push_back(Task{Part{rootX_, true}, Part{rootX_, true}, 0.0, true});
            else {
                try {
                    shared.tasks.push_back(Task{Part{rootX_, true}, Part{rootY_, true},
                                                sides.distance(*metrics[0], rootX_->pivot_, rootY_->pivot_), false});
                } catch (...) {
                    shared.failed = true;
                    throw;
                }
            }
        }
        shared.pausing.store(false, std::memory_order_relaxed);
        shared.busy = 0;
        if (shared.tasks.empty()) return;
        std::vector<Scratch> scratch(metrics.size());
        parallelFor(metrics.size(), metrics.size(), [&](std::size_t, std::size_t worker) {
            try {
                work(shared, sides, *metrics[worker], scratch[worker], worker, metrics.size());
            } catch (...) {
                const std::lock_guard<std::mutex> guard(shared.lock);
                shared.failed = true;
                shared.changed.notify_all();
                throw;
            }
        });
    }

private:
    template <typename Sides, typename Metric>
    void work(SharedTasks& shared, Sides& sides, Metric& metric, Scratch& scratch, std::size_t worker,
              std::size_t threads) const {
        std::vector<Task> stack;
        bool holding = false;
        while (true) {
            if (stack.empty()) {
                std::unique_lock<std::mutex> guard(shared.lock);
                if (holding) {
                    --shared.busy;
                    holding = false;
                    shared.changed.notify_all();
                }
                ++shared.hungry;
                shared.changed.wait(guard, [&] {
                    return shared.failed || shared.pausing.load(std::memory_order_relaxed) || !shared.tasks.empty() ||
                           shared.busy == 0;
                });
                --shared.hungry;
                if (shared.failed || shared.pausing.load(std::memory_order_relaxed) || shared.tasks.empty()) return;
                // A fair share of what waits (after a pause, every thread's pending pairs wait
                // here): taken one at a time, small pairs would queue the threads at the lock.
                const std::size_t share = std::max<std::size_t>(1, shared.tasks.size() / threads);
                stack.insert(stack.end(), shared.tasks.end() - static_cast<std::ptrdiff_t>(share), shared.tasks.end());
                shared.tasks.erase(shared.tasks.end() - static_cast<std::ptrdiff_t>(share), shared.tasks.end());
                ++shared.busy;
                holding = true;
            }
            if (shared.failed.load(std::memory_order_relaxed)) return;
            if (shared.pausing.load(std::memory_order_relaxed)) {
                // What this thread had still to visit waits in the traversal for the next call.
                const std::lock_guard<std::mutex> guard(shared.lock);
                shared.tasks.insert(shared.tasks.end(), stack.begin(), stack.end());
                --shared.busy;
                shared.changed.notify_all();
                return;
            }
            const Task task = stack.back();
            stack.pop_back();
            if (atomic(task))
                measureBlock(task, sides, metric, worker, shared.pausing, [&](const Task& rest) { stack.push_back(rest); });
            else
                expand(task, sides, metric, scratch, [&](const Task& next) { stack.push_back(next); });
            if (stack.size() > 1 && shared.hungry.load(std::memory_order_relaxed) > 0) {
                const std::lock_guard<std::mutex> guard(shared.lock);
                const std::size_t half = stack.size() / 2;
                shared.tasks.insert(shared.tasks.end(), stack.begin(), stack.begin() + half);
                stack.erase(stack.begin(), stack.begin() + half);
                shared.changed.notify_all();
            }
        }
    }

    static bool splittable(const Part& part) { return part.whole && !part.node->isLeaf(); }
    static const Slot& center(const Part& part) { return part.point != nullptr ? *part.point : part.node->pivot_; }
    bool spreadsOut(const Part& part) const {
        return part.point == nullptr && !splittable(part) && part.node->data_.size() < kPointsApart &&
               radius(part) > 0;
    }
    static bool atomic(const Task& task) {
        return task.self ? !splittable(task.x) : !splittable(task.x) && !splittable(task.y);
    }

    /// An upper bound on the distance from a node's pivot to any point of the part. A root's
    /// radii are never widened (its points lie below its children), so its subtree has none.
    double radius(const Part& part) const {
        const Node& node = *part.node;
        if (part.point != nullptr || (!part.whole && node.data_.empty())) return 0.0;
        if (&node == rootX_ || &node == rootY_) return std::numeric_limits<double>::infinity();
        return node.maxRadius_ > 0 ? node.maxRadius_ : 0.0;
    }

    /// Whether no two points of balls of radii a and b around pivots d apart lie within the
    /// radius. The bound is made of rounded distances, so a pair is ruled out only when it lies
    /// beyond the radius by more than their rounding. (Infinite radii rule out nothing.)
    bool apart(double d, double a, double b) const {
        const double lower = d - a - b;
        const double slack = 8 * std::numeric_limits<double>::epsilon() * (d + a + b + radius_);
        return lower - slack > radius_;
    }

    /// The rounding of distances a leaf keeps to its own precision (float32), within
    /// `stored`: a bound made with them allows for it too.
    static double leafRounding(double stored) {
        if constexpr (Policy::kLeafPivotDistances)
            return Policy::Leaf::kRounding * stored + 2 * Policy::Leaf::kSmallest;
        else
            return 0.0;
    }

    /// `apart` for a leaf point at stored distance a from its pivot (NaN: unknown, never apart).
    bool apartFromLeafPoint(double d, double a, double b) const {
        const double lower = d - a - b;
        const double slack = 8 * std::numeric_limits<double>::epsilon() * (d + a + b + radius_) + leafRounding(a);
        return lower - slack > radius_;
    }

    /// A leaf point's distance to its node's pivot (NaN where unknown).
    static double pivotDistance(const Node& node, std::size_t p) {
        if constexpr (Policy::kLeafPivotDistances)
            return node.data_.pivotDistance(p);
        else
            return std::numeric_limits<double>::quiet_NaN();
    }

    /// Whether a part holds any point that may be an answer: always a subtree; own points
    /// only when there are leaf points or a live pivot.
    template <typename Sides>
    static bool mayHold(const Part& part, Sides& sides, bool xSide) {
        if (part.whole || part.point != nullptr || !part.node->data_.empty()) return true;
        return xSide ? sides.liveX(part.node->pivot_) : sides.liveY(part.node->pivot_);
    }

    template <typename Sides, typename Metric, typename Push>
    void expand(const Task& task, Sides& sides, Metric& metric, Scratch& scratch, Push push) const {
        if (task.self) {
            expandSelf(task.x.node, sides, metric, push);
            return;
        }
        if (spreadsOut(task.x) && splittable(task.y)) {
            splitIntoPoints(task, true, sides, metric, push);
            return;
        }
        if (spreadsOut(task.y) && splittable(task.x)) {
            splitIntoPoints(task, false, sides, metric, push);
            return;
        }
        const bool splitX = splittable(task.x) && (!splittable(task.y) || radius(task.x) >= radius(task.y));
        const Part& split = splitX ? task.x : task.y;
        const Part& other = splitX ? task.y : task.x;
        const Node& node = *split.node;
        const double otherRadius = radius(other);
        const Part own{&node, false};
        if (mayHold(own, sides, splitX) && !apart(task.d, radius(own), otherRadius))
            push(splitX ? Task{own, other, task.d, false} : Task{other, own, task.d, false});
        // As a search from the other part's pivot, widened by the other part's radius.
        const double widened = (radius_ + otherRadius) * (1 + 8 * std::numeric_limits<double>::epsilon());
        const std::size_t m = node.children_.size();
        Tree::beginChildVisit(m, scratch);
        for (std::size_t i = 0; i < m; ++i) {
            if (scratch.visitOrder[i] < 0) continue;
            const Node& child = *node.children_[static_cast<std::size_t>(scratch.visitOrder[i])];
            const double d = splitX ? sides.distance(metric, child.pivot_, center(other))
                                    : sides.distance(metric, center(other), child.pivot_);
            Tree::pruneSiblings(LinkedNodes<Node>(&node), &child, i, d, widened, scratch);
            const Part part{&child, true};
            if (apart(d, radius(part), otherRadius)) continue;
            push(splitX ? Task{part, other, d, false} : Task{other, part, d, false});
        }
    }

    /// The task with the leaf part on side x (or y) taken point by point. A point's distance to
    /// the other part's pivot is the task's own for the leaf's pivot, and is bounded from below
    /// by the leaf point's distance to that pivot, so only the points that bound leaves in are
    /// measured.
    template <typename Sides, typename Metric, typename Push>
    void splitIntoPoints(const Task& task, bool onX, Sides& sides, Metric& metric, Push push) const {
        const Part& leaf = onX ? task.x : task.y;
        const Part& other = onX ? task.y : task.x;
        const Node& node = *leaf.node;
        const double otherRadius = radius(other);
        const auto take = [&](const Slot& slot, double d) {
            if (apart(d, 0.0, otherRadius)) return;
            const Part point{&node, false, &slot};
            push(onX ? Task{point, other, d, false} : Task{other, point, d, false});
        };
        if (onX ? sides.liveX(node.pivot_) : sides.liveY(node.pivot_)) take(node.pivot_, task.d);
        for (std::size_t p = 0; p < node.data_.size(); ++p) {
            const Slot& slot = node.data_[p];
            if (!(onX ? sides.liveX(slot) : sides.liveY(slot))) continue;
            if (apartFromLeafPoint(task.d, pivotDistance(node, p), otherRadius)) continue;
            take(slot, onX ? sides.distance(metric, slot, center(other)) : sides.distance(metric, center(other), slot));
        }
    }

    /// The pairs within a node's subtree: within its own points, between them and each
    /// child's subtree, between every two children's subtrees, and within each child's.
    template <typename Sides, typename Metric, typename Push>
    void expandSelf(const Node* node, Sides& sides, Metric& metric, Push push) const {
        const Part own{node, false};
        const double ownRadius = radius(own);
        if (!node->data_.empty()) push(Task{own, own, 0.0, true});
        const bool ownLive = mayHold(own, sides, true);
        const std::size_t m = node->children_.size();
        for (std::size_t i = 0; i < m; ++i) {
            const Node& child = *node->children_[i];
            const Part part{&child, true};
            push(Task{part, part, 0.0, true});
            if (!ownLive) continue;
            const double d = sides.distance(metric, node->pivot_, child.pivot_);
            if (!apart(d, ownRadius, radius(part))) push(Task{own, part, d, false});
        }
        for (std::size_t i = 0; i < m; ++i) {
            const Node& first = *node->children_[i];
            const double firstRadius = radius(Part{&first, true});
            for (std::size_t j = i + 1; j < m; ++j) {
                const Node& second = *node->children_[j];
                const double secondRadius = radius(Part{&second, true});
                // Each child's range for its sibling bounds the distance from its pivot to the
                // sibling's points: far enough apart, the pair needs no measuring at all.
                if (apart(first.minRange_[j], firstRadius, 0.0) || apart(second.minRange_[i], secondRadius, 0.0))
                    continue;
                const double d = sides.distance(metric, first.pivot_, second.pivot_);
                if (apart(d, firstRadius, secondRadius)) continue;
                push(Task{Part{&first, true}, Part{&second, true}, d, false});
            }
        }
    }

    /// A part's own points that may be answers, with their distances to its pivot.
    template <typename Live>
    static void ownPoints(const Part& part, Live live, std::vector<Slot>& slots, std::vector<double>& distances) {
        const Node& node = *part.node;
        slots.clear();
        distances.clear();
        if (part.point != nullptr) {
            slots.push_back(*part.point);
            distances.push_back(0.0);
            return;
        }
        if (live(node.pivot_)) {
            slots.push_back(node.pivot_);
            distances.push_back(0.0);
        }
        for (std::size_t p = 0; p < node.data_.size(); ++p) {
            if (!live(node.data_[p])) continue;
            slots.push_back(node.data_[p]);
            distances.push_back(pivotDistance(node, p));
        }
    }

    /// Whether points at these distances from pivots d apart lie beyond the radius. Their
    /// distances to the pivots may be a leaf's (rounded to float32), and `upper` is at least
    /// their sum.
    bool beyond(double lower, double upper) const {
        const double slack = 8 * std::numeric_limits<double>::epsilon() * (upper + radius_) + leafRounding(upper);
        return lower - slack > radius_;
    }

    /// Measures a pair of parts, a point of x at a time. When `pausing` is set midway (one
    /// pair of large leaves may hold more answers than a block), the points of x left go to
    /// `push` as a task of their own.
    template <typename Sides, typename Metric, typename Push>
    void measureBlock(const Task& task, Sides& sides, Metric& metric, std::size_t worker,
                      const std::atomic<bool>& pausing, Push push) const {
        thread_local std::vector<Slot> slotBuffers[3];
        thread_local std::vector<double> distanceBuffers[3];
        // Bound once: each use of a thread_local in a shared library costs a lookup
        // (__tls_get_addr), which the loops below would otherwise repeat per point.
        std::vector<Slot>& xs = slotBuffers[0];
        std::vector<Slot>& ys = slotBuffers[1];
        std::vector<Slot>& wanted = slotBuffers[2];
        std::vector<double>& xd = distanceBuffers[0];
        std::vector<double>& yd = distanceBuffers[1];
        std::vector<double>& measured = distanceBuffers[2];
        ownPoints(task.x, [&](Slot s) { return sides.liveX(s); }, xs, xd);
        const auto paused = [&](std::size_t p) {
            if (p == task.from || !pausing.load(std::memory_order_relaxed)) return false;
            Task rest = task;
            rest.from = p;
            push(rest);
            return true;
        };
        if (task.self) {
            // Pairs within one part: p against the points after it.
            for (std::size_t p = task.from; p + 1 < xs.size(); ++p) {
                if (paused(p)) return;
                wanted.clear();
                for (std::size_t q = p + 1; q < xs.size(); ++q)
                    if (!beyond(std::fabs(xd[p] - xd[q]), xd[p] + xd[q])) wanted.push_back(xs[q]);
                measureAgainst(xs[p], sides, metric, worker, wanted, measured);
            }
            return;
        }
        ownPoints(task.y, [&](Slot s) { return sides.liveY(s); }, ys, yd);
        for (std::size_t p = task.from; p < xs.size(); ++p) {
            if (paused(p)) return;
            wanted.clear();
            for (std::size_t q = 0; q < ys.size(); ++q)
                if (!beyond(task.d - xd[p] - yd[q], task.d + xd[p] + yd[q])) wanted.push_back(ys[q]);
            measureAgainst(xs[p], sides, metric, worker, wanted, measured);
        }
    }

    template <typename Sides, typename Metric>
    void measureAgainst(Slot x, Sides& sides, Metric& metric, std::size_t worker, const std::vector<Slot>& ys,
                        std::vector<double>& measured) const {
        if (ys.empty()) return;
        measured.resize(ys.size());
        sides.measure(metric, x, ys.data(), ys.size(), measured.data());
        for (std::size_t q = 0; q < ys.size(); ++q)
            if (radius_ >= measured[q]) sides.found(worker, x, ys[q], measured[q]);
    }

    const Node* rootX_;
    const Node* rootY_;
    double radius_;
};

}  // namespace proxim
