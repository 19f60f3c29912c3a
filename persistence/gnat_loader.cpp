// Reads a saved GNAT index back: the stored tree node by node, then the pending removals.
//
// Loading is all or nothing: the file is read into a fresh index, the removals are replayed
// there, and only a complete result replaces the content of this one. Whatever the file
// says, a failure leaves this index as it was, and a success leaves a consistent tree.

#include <filesystem>
#include <fstream>
#include <istream>
#include <locale>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/nearest_neighbors_gnat.h"
#include "persistence/number_format.h"

namespace proxim {

template <typename T>
struct NearestNeighborsGNAT<T>::LoadedFile {
    std::unordered_map<PointId, T> pointsById;
    std::vector<PointId> removedIds;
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

void readLine(std::istream& in, std::string& line, const char* section) {
    if (!std::getline(in, line)) damaged(std::string("the ") + section + " section is cut short.");
}

}  // namespace

template <typename T>
void NearestNeighborsGNAT<T>::loadFrom(std::istream& in) {
    ExclusiveCall call(busy_);
    readIndex(in);
}

template <typename T>
void NearestNeighborsGNAT<T>::load(const std::string& filename) {
    ExclusiveCall call(busy_);
    std::error_code error;
    std::ifstream in;
    if (!std::filesystem::is_directory(filename, error)) in.open(filename, std::ios::in | std::ios::binary);
    if (!in.is_open() || !in.good()) throw std::runtime_error("Could not open file for reading.");
    in.imbue(std::locale::classic());
    readIndex(in);
}

template <typename T>
void NearestNeighborsGNAT<T>::readIndex(std::istream& in) {
    // The staged index starts as this one would be after a clear with an emptied point map,
    // with this index's distance function and generator; a file that holds nothing at all
    // leaves it so.
    NearestNeighborsGNAT staged(degree_, minDegree_, maxDegree_, maxNumPtsPerLeaf_, removedCacheSize_,
                                rebuildSize_ != kRebalancingOff);
    staged.minDegree_ = minDegree_;
    staged.maxDegree_ = maxDegree_;
    staged.offset_ = offset_;
    staged.nextDataIndex_ = nextDataIndex_;
    staged.distFun_ = this->distFun_;
    staged.pivotSelector_.setDistanceFunction(this->distFun_);
    staged.pivotSelector_.setGenerator(pivotSelector_.generator());

    LoadedFile file;
    staged.readFile(in, file);

    // The stored size is not trusted: every slot of the stored tree is live until the
    // replay below marks the removed ones, each successful removal counting one out.
    for (PointId id : file.removedIds) staged.removePoint(file.pointsById.at(id));

    swapContent(staged);
}

template <typename T>
void NearestNeighborsGNAT<T>::readFile(std::istream& in, LoadedFile& file) {
    std::string line;
    if (!std::getline(in, line)) return;  // an empty file holds an empty index

    static const char* const kParameters[] = {"degree",  "minDegree",        "maxDegree",
                                              "maxNumPtsPerLeaf", "size", "rebuildSize",
                                              "removedCacheSize", "offset", "nextDataIndex"};
    std::uint32_t values[9];
    for (int i = 0; i < 9; ++i) {
        readLine(in, line, "parameter");
        const auto words = splitWords(line);
        const auto value = words.size() >= 2 ? readUnsigned(words[1]) : std::nullopt;
        if (!value) damaged(std::string("the parameter ") + kParameters[i] + " is not an unsigned integer.");
        values[i] = *value;
    }
    if (values[0] == 0) damaged("the degree is 0.");
    if (values[0] > kMaxDegree) damaged("the degree is larger than 1048576.");
    degree_ = values[0];
    minDegree_ = values[1];
    maxDegree_ = values[2];
    maxNumPtsPerLeaf_ = values[3];
    rebuildSize_ = values[5];
    removedCacheSize_ = values[6];
    offset_ = values[7];
    nextDataIndex_ = values[8];

    // The empty line and the dataset label; from here on a file that ends early simply
    // holds fewer sections.
    if (!std::getline(in, line) || !std::getline(in, line)) return;

    while (std::getline(in, line) && !line.empty()) {
        const auto words = splitWords(line);
        const auto id = words.empty() ? std::nullopt : readUnsigned(words[0]);
        if (!id) damaged("a dataset entry does not start with an identifier.");
        if (*id >= nextDataIndex_) damaged("a dataset identifier is not below nextDataIndex.");
        std::string coordinates;
        if (!std::getline(in, coordinates)) break;  // the entry is incomplete
        if (coordinates.find("null") != std::string::npos) continue;
        T point(new vectorSerializable<double>());
        for (std::string_view word : splitWords(coordinates)) {
            const auto value = readNumber(word);
            if (!value) break;
            point->push_back(*value);
        }
        // A later entry with the same identifier replaces the earlier one entirely, so that
        // no two registered points share an identifier.
        T& registered = file.pointsById[*id];
        if (registered) dataIndex_.erase(registered);
        registered = point;
        dataIndex_[point] = *id;
    }

    if (!std::getline(in, line)) return;  // the removed label
    while (std::getline(in, line) && !line.empty()) {
        const auto words = splitWords(line);
        const auto id = words.empty() ? std::nullopt : readUnsigned(words[0]);
        if (!id) damaged("a removed entry is not an identifier.");
        file.removedIds.push_back(*id);
    }

    if (!std::getline(in, line)) return;  // the tree label
    if (!std::getline(in, line) || line.find('N') == std::string::npos) return;
    const std::size_t slots = readTree(in, file);
    if (slots > kRebalancingOff) damaged("the tree holds more points than an index can count.");
    size_ = static_cast<std::uint32_t>(slots);
}

template <typename T>
std::size_t NearestNeighborsGNAT<T>::readTree(std::istream& in, const LoadedFile& file) {
    std::size_t slots = 0;
    std::string line;

    // Reads the record of one node (its "N: " line already consumed) and returns the
    // number of children that follow it. `siblings` is the number of children of its parent.
    const auto readRecord = [&](Node& node, std::size_t siblings) -> std::size_t {
        readLine(in, line, "tree");
        const auto degree = readUnsigned(fieldValue(splitWords(line), "degree"));
        if (!degree) damaged("a node's degree is not an unsigned integer.");
        node.degree_ = *degree;
        readLine(in, line, "tree");
        node.minRadius_ = parseBound(fieldValue(splitWords(line), "minimum radius"));
        readLine(in, line, "tree");
        node.maxRadius_ = parseBound(fieldValue(splitWords(line), "maximum radius"));
        for (BoundVector* bounds : {&node.minRange_, &node.maxRange_}) {
            readLine(in, line, "tree");
            const auto words = splitWords(line);
            std::vector<double> values;
            for (std::size_t w = 1; w < words.size(); ++w) values.push_back(parseBound(words[w]));
            bounds->assign(std::move(values));
        }
        readLine(in, line, "tree");
        const auto pivot = readUnsigned(fieldValue(splitWords(line), "pivot"));
        if (!pivot) damaged("a node's pivot is not an identifier.");
        node.pivot_ = file.pointsById.at(*pivot);
        readLine(in, line, "tree");
        const auto dataWords = splitWords(line);
        for (std::size_t w = 1; w < dataWords.size(); ++w) {
            const auto id = readUnsigned(dataWords[w]);
            if (!id) break;
            node.data_.push_back(file.pointsById.at(*id));
        }
        readLine(in, line, "tree");
        const std::size_t children = splitWords(line).size();
        const std::size_t childCount = children > 0 ? children - 1 : 0;

        if (childCount == 0 && node.degree_ == 0) damaged("a leaf has degree 0.");
        if (childCount != 0 && node.degree_ != childCount)
            damaged("a node's degree differs from its number of children.");
        if (childCount != 0 && !node.data_.empty()) damaged("a node with children also holds points.");
        if (node.minRange_.size() < siblings || node.maxRange_.size() < siblings)
            damaged("a node has fewer distance ranges than its parent has children.");
        slots += 1 + node.data_.size();
        return childCount;
    };

    struct Pending {
        Node* node;
        std::size_t childrenLeft;
        std::size_t childCount;
    };
    tree_ = std::make_unique<Node>(0, T());
    std::vector<Pending> stack;
    if (const std::size_t count = readRecord(*tree_, 0)) stack.push_back({tree_.get(), count, count});
    while (!stack.empty()) {
        if (stack.back().childrenLeft == 0) {
            stack.pop_back();
            continue;
        }
        --stack.back().childrenLeft;
        Node& parent = *stack.back().node;
        const std::size_t siblings = stack.back().childCount;
        readLine(in, line, "tree");  // the empty line between records
        readLine(in, line, "tree");  // "N: "
        // The child belongs to its parent from the start, so a failure below leaks nothing.
        parent.children_.push_back(std::make_unique<Node>(0, T()));
        Node& child = *parent.children_.back();
        if (const std::size_t count = readRecord(child, siblings)) stack.push_back({&child, count, count});
    }
    return slots;
}

template <typename T>
void NearestNeighborsGNAT<T>::swapContent(NearestNeighborsGNAT& other) noexcept {
    std::swap(nextDataIndex_, other.nextDataIndex_);
    dataIndex_.swap(other.dataIndex_);
    tree_.swap(other.tree_);
    std::swap(degree_, other.degree_);
    std::swap(minDegree_, other.minDegree_);
    std::swap(maxDegree_, other.maxDegree_);
    std::swap(maxNumPtsPerLeaf_, other.maxNumPtsPerLeaf_);
    std::swap(size_, other.size_);
    std::swap(rebuildSize_, other.rebuildSize_);
    std::swap(removedCacheSize_, other.removedCacheSize_);
    removed_.swap(other.removed_);
    std::swap(offset_, other.offset_);
    const std::mt19937 generator = pivotSelector_.generator();
    pivotSelector_.setGenerator(other.pivotSelector_.generator());
    other.pivotSelector_.setGenerator(generator);
}

template void NearestNeighborsGNAT<PointHandle>::loadFrom(std::istream&);
template void NearestNeighborsGNAT<PointHandle>::load(const std::string&);
template void NearestNeighborsGNAT<PointHandle>::readIndex(std::istream&);
template void NearestNeighborsGNAT<PointHandle>::readFile(std::istream&, LoadedFile&);
template std::size_t NearestNeighborsGNAT<PointHandle>::readTree(std::istream&, const LoadedFile&);
template void NearestNeighborsGNAT<PointHandle>::swapContent(NearestNeighborsGNAT&) noexcept;

}  // namespace proxim
