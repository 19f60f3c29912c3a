// Reads a saved GNAT index back: the stored tree node by node, then the pending removals.
//
// Loading is all or nothing: the file is read into a fresh index, the removals are replayed
// there, and only a complete result replaces the content of this one. Whatever the file
// says, a failure leaves this index as it was, and a success leaves a consistent tree.
// A file that is empty or cut short, or whose tree contradicts itself (NaN or inverted
// bounds, a point stored twice, a size that is not the number of live points, degrees
// beyond the parameters), is refused rather than believed.

#include <algorithm>
#include <cmath>
#include <istream>
#include <limits>
#include <locale>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "index/nearest_neighbors_gnat.h"
#include "persistence/descriptor_stream_buffer.h"
#include "persistence/file_descriptor.h"
#include "persistence/line_reader.h"
#include "persistence/number_format.h"

namespace proxim {

struct NearestNeighborsGNAT::LoadedFile {
    /// No line of the file is longer than this.
    std::size_t maxLineLength;
    std::unordered_map<PointId, PointHandle> pointsById;
    std::vector<PointId> removedIds;
    /// Every identifier the tree holds, as pivot or as leaf point; sorted once the tree is read.
    std::vector<PointId> treeIds;
};

namespace {

[[noreturn]] void damaged(const std::string& what) { throw std::invalid_argument("Invalid index file: " + what); }

std::vector<std::string_view> splitWords(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (pos < line.size()) {
        while (pos < line.size() && isSpace(line[pos])) ++pos;
        const std::size_t start = pos;
        while (pos < line.size() && !isSpace(line[pos])) ++pos;
        if (pos > start) words.push_back(line.substr(start, pos - start));
    }
    return words;
}

/// The value after a field's label or ": " marker.
std::string_view fieldValue(const std::vector<std::string_view>& words, const char* field) {
    if (words.size() < 2) damaged(std::string("a node record has no ") + field + ".");
    return words[1];
}

/// The longest line a load accepts whatever the input: far beyond any line a real index
/// writes (a million coordinates, or a leaf of tens of millions of points), and small enough
/// to allocate.
constexpr std::size_t kMaxLineLength = std::size_t(1) << 30;

void readLine(std::istream& in, std::string& line, std::size_t maxLength, const char* section) {
    if (!readLineWithin(in, line, maxLength)) damaged(std::string("the ") + section + " section is cut short.");
}

/// A line before the tree section, which every file has.
void readLineBeforeTree(std::istream& in, std::string& line, std::size_t maxLength) {
    if (!readLineWithin(in, line, maxLength)) damaged("the file ends before its Tree section.");
}

double readBound(std::string_view token) {
    const double value = parseBound(token);
    if (std::isnan(value)) damaged("a distance bound is NaN.");
    return value;
}

/// The one bound of a radius line. A second token is a number split by a stray character
/// ("1 6829" for "1.6829"), which read as its first part would prune wrongly.
double readSoleBound(std::string_view line, const char* field) {
    const auto words = splitWords(line);
    const double value = readBound(fieldValue(words, field));
    if (words.size() > 2) throw std::invalid_argument("stod");
    return value;
}

/// The writer separates numbers by single spaces only; any other blank in a line of numbers
/// (a tab, a carriage return) is a stray character that splits one number in two.
bool holdsOtherBlanks(std::string_view line) {
    return line.find_first_of("\t\r\v\f") != std::string_view::npos;
}

/// A range that no distance ever reached: what a sibling whose every distance was NaN
/// keeps. Searches skip it; the writer writes it as it is.
bool untouched(double minimum, double maximum) {
    return minimum == std::numeric_limits<double>::infinity() && maximum == -std::numeric_limits<double>::infinity();
}

}  // namespace

void NearestNeighborsGNAT::loadFrom(std::istream& in) {
    ExclusiveCall call(busy_);
    readIndex(in, kMaxLineLength);
}

void NearestNeighborsGNAT::load(const std::string& filename) {
    ExclusiveCall call(busy_);
    // The system would read the name only up to the NUL: another file than the one named.
    if (filename.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
    // Only a regular file has an end. O_NONBLOCK keeps the open of a FIFO from waiting for a
    // writer, and the check is made on the opened descriptor, so nothing can swap the file
    // between the check and the read.
    FileDescriptor file(::open(filename.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    if (!file.isOpen() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw std::runtime_error("Could not open file for reading.");
    // No line is longer than the file. (Files of the proc file system report a size of 0.)
    const std::size_t size = static_cast<std::size_t>(status.st_size);
    const std::size_t maxLineLength = size > 0 ? std::min(size, kMaxLineLength) : kMaxLineLength;
    DescriptorInputBuffer buffer(file.get());
    std::istream in(&buffer);
    in.imbue(std::locale::classic());
    readIndex(in, maxLineLength);
}

void NearestNeighborsGNAT::readIndex(std::istream& in, std::size_t maxLineLength) {
    // The staged index starts as this one would be after a clear with an emptied point map,
    // with this index's distance function and generator; the file then sets everything.
    NearestNeighborsGNAT staged(degree_, minDegree_, maxDegree_, maxNumPtsPerLeaf_, removedCacheSize_,
                                rebuildSize_ != kRebalancingOff);
    staged.minDegree_ = minDegree_;
    staged.maxDegree_ = maxDegree_;
    staged.scratch_.rotation = scratch_.rotation;
    staged.nextDataIndex_ = nextDataIndex_;
    staged.policy_.distanceFunction = policy_.distanceFunction;
    staged.distanceKind_ = distanceKind_;
    staged.pivotSelector_.setGenerator(pivotSelector_.generator());

    LoadedFile file;
    file.maxLineLength = maxLineLength;
    staged.readFile(in, file);

    // Under a native distance a loaded point is measured like an added one, so that a file
    // of points the distance refuses (another length, another metric's data) is refused as a
    // whole instead of making every later search fail.
    if (staged.tree_ && distanceKind_ == DistanceKind::Native) {
        std::vector<PointHandle> stored;
        staged.collectLive(stored);
        staged.checkPoints(stored.data(), stored.data() + stored.size(), staged.tree_->pivot_);
    }

    // Every slot of the stored tree is live until the replay below marks the removed ones,
    // each removal counting one out. A search that does not come back with its point (a
    // file read under another metric than it was written with) must not bring it back to
    // life: the slot is then found by identity.
    // A removal listed twice is replayed once: each replay that misses walks the whole tree,
    // so repeats would let a small file cost time in proportion to its length times the tree.
    std::unordered_set<PointId> replayed;
    for (PointId id : file.removedIds) {
        if (!replayed.insert(id).second) continue;
        const PointHandle& point = file.pointsById.at(id);
        if (!staged.removePoint(point)) staged.removeByIdentity(point);
    }
    staged.dropPointsOutsideTree();

    swapContent(staged);
}

void NearestNeighborsGNAT::removeByIdentity(const PointHandle& point) {
    if (!tree_) return;
    const PointHandle* found = nullptr;
    bool isPivot = false;
    std::vector<Node*> stack{tree_.get()};
    while (!stack.empty() && !found) {
        Node& node = *stack.back();
        stack.pop_back();
        if (node.pivot_ == point && !isRemoved(node.pivot_)) {
            found = &node.pivot_;
            isPivot = true;
        }
        for (const PointHandle& slot : node.data_)
            if (!found && slot == point && !isRemoved(slot)) found = &slot;
        for (const auto& child : node.children_) stack.push_back(child.get());
    }
    // Not in the tree (or already marked): there is nothing to remove.
    if (!found) return;
    // As a removal found by search: searches never look at removed pivots, so a pivot's
    // removal rebuilds at once, and a full cache purges the marks.
    policy_.marks.mark(*found);
    --size_;
    if (isPivot || policy_.marks.size() >= removedCacheSize_) rebuild();
}

void NearestNeighborsGNAT::dropPointsOutsideTree() {
    // Files written before rebuilds dropped the purged points list every point ever added;
    // the point map keeps only those the tree holds. Every slot holds its own registered
    // point, so a map as large as the tree's slots holds exactly the tree's points.
    if (policy_.ids.size() == std::size_t(size_) + policy_.marks.size()) return;
    std::unordered_set<PointHandle> stored;
    std::vector<const Node*> stack;
    if (tree_) stack.push_back(tree_.get());
    while (!stack.empty()) {
        const Node& node = *stack.back();
        stack.pop_back();
        stored.insert(node.pivot_);
        for (const PointHandle& slot : node.data_) stored.insert(slot);
        for (const auto& child : node.children_) stack.push_back(child.get());
    }
    for (auto entry = policy_.ids.begin(); entry != policy_.ids.end();) {
        if (stored.count(entry->first) == 0) entry = policy_.ids.erase(entry);
        else ++entry;
    }
}

void NearestNeighborsGNAT::readFile(std::istream& in, LoadedFile& file) {
    const std::size_t maxLength = file.maxLineLength;
    std::string line;
    // An empty or cut file must not pass for an empty index: loading it would silently wipe
    // the index it is loaded into.
    if (!readLineWithin(in, line, maxLength)) damaged("the file is empty.");

    static const char* const kParameters[] = {"degree",  "minDegree",        "maxDegree",
                                              "maxNumPtsPerLeaf", "size", "rebuildSize",
                                              "removedCacheSize", "offset", "nextDataIndex"};
    std::uint32_t values[9];
    for (int i = 0; i < 9; ++i) {
        readLine(in, line, maxLength, "parameter");
        const auto words = splitWords(line);
        // One label and one number: a further token is a number split by a stray character,
        // and so are the identifier, degree and pivot lines below that hold a second one.
        const auto value = words.size() == 2 ? readUnsigned(words[1]) : std::nullopt;
        if (!value) damaged(std::string("the parameter ") + kParameters[i] + " is not an unsigned integer.");
        values[i] = *value;
    }
    if (values[0] == 0) damaged("the degree is 0.");
    if (values[0] > kMaxDegree) damaged("the degree is larger than 1048576.");
    // An index keeps minDegree <= degree <= maxDegree from its construction on; the degrees
    // of the nodes are checked against them below.
    if (values[1] > values[0]) damaged("minDegree is larger than degree.");
    if (values[2] < values[0]) damaged("maxDegree is smaller than degree.");
    degree_ = values[0];
    minDegree_ = values[1];
    maxDegree_ = values[2];
    maxNumPtsPerLeaf_ = values[3];
    const std::uint32_t storedSize = values[4];
    rebuildSize_ = values[5];
    removedCacheSize_ = values[6];
    scratch_.rotation = values[7];
    nextDataIndex_ = values[8];

    readLineBeforeTree(in, line, maxLength);  // the empty line
    readLineBeforeTree(in, line, maxLength);  // the dataset label
    for (;;) {
        readLineBeforeTree(in, line, maxLength);
        if (line.empty()) break;
        const auto words = splitWords(line);
        const auto id = words.size() == 1 ? readUnsigned(words[0]) : std::nullopt;
        if (!id) damaged("a dataset entry does not start with an identifier.");
        if (*id >= nextDataIndex_) damaged("a dataset identifier is not below nextDataIndex.");
        std::string coordinates;
        readLineBeforeTree(in, coordinates, maxLength);
        if (coordinates.find("null") != std::string::npos) continue;
        if (holdsOtherBlanks(coordinates)) damaged("a dataset coordinate is not a number.");
        PointHandle point(new vectorSerializable<double>());
        for (std::string_view word : splitWords(coordinates)) {
            const auto value = readNumber(word);
            if (!value) damaged("a dataset coordinate is not a number.");
            point->push_back(*value);
        }
        // A later entry with the same identifier replaces the earlier one entirely, so that
        // no two registered points share an identifier.
        PointHandle& registered = file.pointsById[*id];
        if (registered) policy_.ids.erase(registered);
        registered = point;
        policy_.ids[point] = *id;
    }

    readLineBeforeTree(in, line, maxLength);  // the removed label
    for (;;) {
        readLineBeforeTree(in, line, maxLength);
        if (line.empty()) break;
        const auto words = splitWords(line);
        const auto id = words.size() == 1 ? readUnsigned(words[0]) : std::nullopt;
        if (!id) damaged("a removed entry is not an identifier.");
        file.removedIds.push_back(*id);
    }

    readLineBeforeTree(in, line, maxLength);  // the tree label
    // A tree section that ends at once is the tree of an empty index.
    std::size_t slots = 0;
    if (readLineWithin(in, line, maxLength)) {
        if (line.find('N') == std::string::npos) damaged("the Tree section does not start with a node record.");
        file.treeIds.reserve(file.pointsById.size());
        slots = readTree(in, file);
        // Every slot holds its own point: a point stored twice would be found, counted and
        // removed twice. (Sorted rather than hashed: a set would allocate once per point.)
        std::sort(file.treeIds.begin(), file.treeIds.end());
        const auto twice = std::adjacent_find(file.treeIds.begin(), file.treeIds.end());
        if (twice != file.treeIds.end())
            damaged("the identifier " + std::to_string(*twice) + " appears twice in the tree.");
    }
    if (slots > kRebalancingOff) damaged("the tree holds more points than an index can count.");

    // The size written is the number of live points: the slots, less the removed points
    // that are in the tree (each counted once).
    std::unordered_set<PointId> removedInTree;
    for (PointId id : file.removedIds) {
        static_cast<void>(file.pointsById.at(id));  // a removal of a point the file never defined
        if (std::binary_search(file.treeIds.begin(), file.treeIds.end(), id)) removedInTree.insert(id);
    }
    if (slots - removedInTree.size() != storedSize)
        damaged("the size is " + std::to_string(storedSize) + ", but the tree holds " +
                std::to_string(slots - removedInTree.size()) + " live points.");
    size_ = static_cast<std::uint32_t>(slots);
}

std::size_t NearestNeighborsGNAT::readTree(std::istream& in, LoadedFile& file) {
    const std::size_t maxLength = file.maxLineLength;
    std::size_t slots = 0;
    std::string line;

    const auto store = [&](PointId id) -> const PointHandle& {
        file.treeIds.push_back(id);
        return file.pointsById.at(id);
    };

    // Reads the record of one node (its "N: " line already consumed) and returns the
    // number of children that follow it. `siblings` is the number of children of its parent
    // (0 for the root).
    const auto readRecord = [&](Node& node, std::size_t siblings, bool isRoot) -> std::size_t {
        readLine(in, line, maxLength, "tree");
        const auto degreeWords = splitWords(line);
        const auto degree = degreeWords.size() <= 2 ? readUnsigned(fieldValue(degreeWords, "degree")) : std::nullopt;
        if (!degree) damaged("a node's degree is not an unsigned integer.");
        // A split never asks for more children than the index's degree: a larger one would
        // stand for a split that allocates without bound.
        if (*degree > degree_) damaged("a node's degree is larger than the degree parameter.");
        node.degree_ = *degree;
        readLine(in, line, maxLength, "tree");
        node.minRadius_ = readSoleBound(line, "minimum radius");
        readLine(in, line, maxLength, "tree");
        node.maxRadius_ = readSoleBound(line, "maximum radius");
        // The root's radii are never set (+inf, -inf); every other node's are distances.
        if (!isRoot && node.minRadius_ > node.maxRadius_)
            damaged("a node's minimum radius is larger than its maximum radius.");
        for (BoundVector* bounds : {&node.minRange_, &node.maxRange_}) {
            readLine(in, line, maxLength, "tree");
            if (holdsOtherBlanks(line)) throw std::invalid_argument("stod");
            const auto words = splitWords(line);
            std::vector<double> values;
            for (std::size_t w = 1; w < words.size(); ++w) values.push_back(readBound(words[w]));
            bounds->assign(std::move(values));
        }
        // Both ranges are made with one length; a number split in two by a stray space
        // makes one of them longer.
        if (node.minRange_.size() != node.maxRange_.size())
            damaged("a node's minimum and maximum ranges differ in length.");
        readLine(in, line, maxLength, "tree");
        const auto pivotWords = splitWords(line);
        const auto pivot = pivotWords.size() <= 2 ? readUnsigned(fieldValue(pivotWords, "pivot")) : std::nullopt;
        if (!pivot) damaged("a node's pivot is not an identifier.");
        node.pivot_ = store(*pivot);
        readLine(in, line, maxLength, "tree");
        const auto dataWords = splitWords(line);
        for (std::size_t w = 1; w < dataWords.size(); ++w) {
            const auto id = readUnsigned(dataWords[w]);
            if (!id) damaged("a node's point list holds a token that is not an identifier.");
            node.data_.push_back(store(*id));
        }
        readLine(in, line, maxLength, "tree");
        const std::size_t children = splitWords(line).size();
        const std::size_t childCount = children > 0 ? children - 1 : 0;

        if (childCount == 0 && node.degree_ == 0) damaged("a leaf has degree 0.");
        if (childCount != 0 && node.degree_ != childCount)
            damaged("a node's degree differs from its number of children.");
        if (childCount != 0 && !node.data_.empty()) damaged("a node with children also holds points.");
        if (node.minRange_.size() < siblings || node.maxRange_.size() < siblings)
            damaged("a node has fewer distance ranges than its parent has children.");
        // Every sibling holds at least its pivot, so its range is a pair of distances.
        for (std::size_t s = 0; s < siblings; ++s)
            if (node.minRange_[s] > node.maxRange_[s] && !untouched(node.minRange_[s], node.maxRange_[s]))
                damaged("a node's distance range for sibling " + std::to_string(s) +
                        " has its minimum above its maximum.");
        slots += 1 + node.data_.size();
        return childCount;
    };

    struct Pending {
        Node* node;
        std::size_t childrenLeft;
        std::size_t childCount;
    };
    tree_ = std::make_unique<Node>(0, PointHandle());
    std::vector<Pending> stack;
    if (const std::size_t count = readRecord(*tree_, 0, true)) stack.push_back({tree_.get(), count, count});
    while (!stack.empty()) {
        if (stack.back().childrenLeft == 0) {
            stack.pop_back();
            continue;
        }
        --stack.back().childrenLeft;
        Node& parent = *stack.back().node;
        const std::size_t siblings = stack.back().childCount;
        readLine(in, line, maxLength, "tree");  // the empty line between records
        readLine(in, line, maxLength, "tree");  // "N: "
        // The child belongs to its parent from the start, so a failure below leaks nothing.
        parent.children_.push_back(std::make_unique<Node>(0, PointHandle()));
        Node& child = *parent.children_.back();
        if (const std::size_t count = readRecord(child, siblings, false)) stack.push_back({&child, count, count});
    }
    return slots;
}

void NearestNeighborsGNAT::swapContent(NearestNeighborsGNAT& other) noexcept {
    std::swap(nextDataIndex_, other.nextDataIndex_);
    policy_.ids.swap(other.policy_.ids);
    tree_.swap(other.tree_);
    std::swap(degree_, other.degree_);
    std::swap(minDegree_, other.minDegree_);
    std::swap(maxDegree_, other.maxDegree_);
    std::swap(maxNumPtsPerLeaf_, other.maxNumPtsPerLeaf_);
    std::swap(size_, other.size_);
    std::swap(rebuildSize_, other.rebuildSize_);
    std::swap(removedCacheSize_, other.removedCacheSize_);
    policy_.marks.swap(other.policy_.marks);
    std::swap(scratch_.rotation, other.scratch_.rotation);
    const std::mt19937 generator = pivotSelector_.generator();
    pivotSelector_.setGenerator(other.pivotSelector_.generator());
    other.pivotSelector_.setGenerator(generator);
}


}  // namespace proxim
