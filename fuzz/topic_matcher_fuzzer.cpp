// The service's topic matcher against a small reference written from its matching rules. The
// input is the filter, a NUL byte, then the topic.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "topic_names.h"

namespace {

// The rules, one step at a time: equal characters are consumed first (wildcards included); '+'
// takes the rest of the topic's current level, which may be empty except at the topic's end; '#'
// matches only as the filter's last character; when the topic runs out, only a remaining "/#"
// still matches.
bool reference(std::string_view filter, std::string_view topic) {
    if (filter.empty()) return topic.empty();
    if (topic.empty()) return filter == "/#";
    if (filter.front() == topic.front()) return reference(filter.substr(1), topic.substr(1));
    if (filter.front() == '+') {
        const std::size_t level_end = topic.find('/');
        return reference(filter.substr(1),
                         level_end == std::string_view::npos ? "" : topic.substr(level_end));
    }
    if (filter.front() == '#') return filter.size() == 1;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string filter(input.substr(0, split));
    const std::string topic(split == std::string_view::npos ? "" : input.substr(split + 1));
    if (topic_matches_sub(filter, topic) != reference(filter, topic)) {
        std::fprintf(stderr, "matcher and reference differ for filter '%s' topic '%s'\n",
                     filter.c_str(), topic.c_str());
        std::abort();
    }
    return 0;
}
