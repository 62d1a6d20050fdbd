#pragma once
// Text helpers shared by the settings sources.

#include <cctype>
#include <string>

namespace settings_detail {

/// The ini format's white space: space, tab, CR, LF, vertical tab, form feed.
inline bool is_blank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

inline std::string lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

inline std::string trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_blank(text[begin])) ++begin;
    while (end > begin && is_blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

}  // namespace settings_detail
