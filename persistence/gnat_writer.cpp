// Writes a GNAT index as text: parameters, every registered point, the pending removals and
// the tree node by node, so that loading it gives back the same tree.

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "index/nearest_neighbors_gnat.h"
#include "persistence/number_format.h"
#include "persistence/replacing_file.h"

namespace proxim {

namespace {

template <typename Bounds>
void writeBounds(std::ostream& out, const Bounds& bounds) {
    out << ": ";
    for (std::size_t s = 0; s < bounds.size(); ++s) {
        writeNumber(out, bounds[s]);
        out << ' ';
    }
    out << '\n';
}

}  // namespace

void NearestNeighborsGNAT::saveTo(std::ostream& out) const {
    ExclusiveCall call(busy_);
    writeIndex(out);
}

void NearestNeighborsGNAT::writeIndex(std::ostream& out) const {
    out << "GNAT parameters:\n"
        << "degree: " << degree_ << '\n'
        << "minDegree: " << minDegree_ << '\n'
        << "maxDegree: " << maxDegree_ << '\n'
        << "maxNumPtsPerLeaf: " << maxNumPtsPerLeaf_ << '\n'
        << "size: " << size_ << '\n'
        << "rebuildSize: " << rebuildSize_ << '\n'
        << "removedCacheSize: " << removedCacheSize_ << '\n'
        << "offset: " << scratch_.rotation << '\n'
        << "nextDataIndex: " << nextDataIndex_ << '\n'
        << '\n';

    // Entries in identifier order rather than the maps' own: equal indexes give equal files.
    std::vector<std::pair<PointId, const PointHandle*>> entries;
    entries.reserve(policy_.ids.size());
    for (const auto& entry : policy_.ids) entries.emplace_back(entry.second, &entry.first);
    std::sort(entries.begin(), entries.end());
    out << "Dataset:\n";
    for (const auto& entry : entries) {
        out << entry.first << '\n';
        const PointHandle& point = *entry.second;
        if (!point) {
            out << "null\n";
            continue;
        }
        for (double coordinate : *point) {
            writeNumber(out, coordinate);
            out << ' ';
        }
        out << '\n';
    }
    out << '\n';

    std::vector<PointId> removedIds;
    removedIds.reserve(policy_.marks.size());
    policy_.marks.forEach([&](const PointHandle& slot) { removedIds.push_back(policy_.ids.at(slot)); });
    std::sort(removedIds.begin(), removedIds.end());
    out << "Removed:\n";
    for (PointId id : removedIds) out << id << '\n';
    out << '\n';

    out << "Tree:\n";
    if (!tree_) return;
    // Pre-order, each record after the root's preceded by an empty line. The walk keeps its
    // own stack: trees of equal points are as deep as they are large.
    std::vector<const Node*> stack{tree_.get()};
    bool first = true;
    while (!stack.empty()) {
        const Node& node = *stack.back();
        stack.pop_back();
        if (!first) out << '\n';
        first = false;
        out << "N: \n: " << node.degree_ << "\n: ";
        writeNumber(out, node.minRadius_);
        out << "\n: ";
        writeNumber(out, node.maxRadius_);
        out << '\n';
        writeBounds(out, node.minRange_);
        writeBounds(out, node.maxRange_);
        out << ": " << policy_.ids.at(node.pivot_) << "\n: ";
        for (const PointHandle& slot : node.data_) out << policy_.ids.at(slot) << ' ';
        out << "\n: ";
        // A child token only marks that a child follows; its text has no meaning.
        for (const auto& child : node.children_) out << static_cast<const void*>(child.get()) << ' ';
        out << '\n';
        for (auto child = node.children_.rbegin(); child != node.children_.rend(); ++child)
            stack.push_back(child->get());
    }
}

void NearestNeighborsGNAT::save(const std::string& filename) const {
    ExclusiveCall call(busy_);
    // The system would read the name only up to the NUL: another file than the one named.
    if (filename.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
    // The saved file is replaced only by a complete new one: a save that fails or is killed
    // never costs the index saved before. (A full disk must not look like a saved index.)
    ReplacingFile file(filename);
    writeIndex(file.stream());
    file.commit();
}


}  // namespace proxim
