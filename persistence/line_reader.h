#pragma once

#include <cstddef>
#include <istream>
#include <string>

namespace proxim {

/// Reads the next line of in into line, without its '\n'; false when the input has ended.
/// A line longer than maxLength is refused with std::invalid_argument("Invalid index file:
/// ..."), so that no input (an endless stream, a huge file without line ends) makes one line
/// grow without bound.
bool readLineWithin(std::istream& in, std::string& line, std::size_t maxLength);

}  // namespace proxim
