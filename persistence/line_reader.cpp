#include "persistence/line_reader.h"

#include <stdexcept>

namespace proxim {

bool readLineWithin(std::istream& in, std::string& line, std::size_t maxLength) {
    line.clear();
    // In chunks: the stream's own getline scans its buffer for the line end at once, where
    // taking one character at a time costs a third of a load.
    char chunk[4096];
    for (;;) {
        in.getline(chunk, sizeof chunk);
        // A stream buffer that throws (a failed read) leaves the stream bad.
        if (in.bad()) throw std::runtime_error("Could not read file.");
        const std::size_t extracted = static_cast<std::size_t>(in.gcount());
        const bool ended = in.eof();
        const bool filled = in.fail() && !ended;
        const bool delimited = !in.fail() && !ended;
        const std::size_t stored = extracted - (delimited ? 1 : 0);
        if (stored > maxLength - line.size())
            throw std::invalid_argument("Invalid index file: a line is longer than " + std::to_string(maxLength) +
                                        " bytes.");
        line.append(chunk, stored);
        if (filled) {
            in.clear();
            continue;
        }
        return !(ended && extracted == 0 && line.empty());
    }
}

}  // namespace proxim
