// Counting in text that a program wrote.
#pragma once

#include <string>

// Non-overlapping occurrences of `part` in `text`.
inline int countOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}
