#include "persistence/line_reader.h"

#include <stdexcept>

namespace proxim {

bool readLineWithin(std::istream& in, std::string& line, std::size_t maxLength) {
    using Traits = std::istream::traits_type;
    line.clear();
    std::streambuf& source = *in.rdbuf();
    Traits::int_type c = source.sbumpc();
    if (Traits::eq_int_type(c, Traits::eof())) return false;
    for (; !Traits::eq_int_type(c, Traits::eof()) && c != '\n'; c = source.sbumpc()) {
        if (line.size() == maxLength)
            throw std::invalid_argument("Invalid index file: a line is longer than " + std::to_string(maxLength) +
                                        " bytes.");
        line.push_back(Traits::to_char_type(c));
    }
    return true;
}

}  // namespace proxim
