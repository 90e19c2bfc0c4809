// Topic names and filters: the service's own filter matcher, what a topic name that the service
// publishes to may hold, and how such a name is shown in a log line. Pure functions of their
// arguments; none allocates but quotedForLog.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Whether the subscription filter `sub` matches the topic name `topic`, in one forward pass over
// both and without allocating. The rules, in the order they are tried at each position:
// - A character of the filter equal to the topic's is consumed with it, wildcards included: a
//   '+' or '#' that faces the same character in the topic is taken as that character.
// - '+' takes the rest of the topic's current level, up to the next '/' or the end; so it matches
//   an empty level before a '/' ("+/b" matches "/b"), but not an empty last level ("a/+" does not
//   match "a/").
// - '#' matches when it is the filter's last character, whatever is left of the topic; it need
//   not fill a level of its own ("a#" matches "ab/c").
// - When the topic runs out first, only a remaining "/#" still matches ("a/#" matches "a").
// Where this differs from the MQTT standard: '$' topics get no special case ("#" matches
// "$SYS/x"); an empty last level after "/#" or "+" is not matched ("a/#" and "a/+" do not match
// "a/"); a '+' or '#' inside a level is not an error; the filter is not validated at all.
bool topic_matches_sub(const std::string& sub, const std::string& topic);

// What an MQTT topic name may hold. The broker ends the connection of a client that publishes to
// a name with a wildcard, a control character or a Unicode non-character, and the protocol's
// 16-bit length field caps a name at 65,535 bytes of UTF-8: one such name in a dispatch pass
// would cut every device after it off, at every pass.
constexpr std::size_t kMaxTopicBytes = 65535;

// Nothing when `topic` can be published to as it is; otherwise why not, as text for a log line.
std::optional<std::string> topicNameFault(const std::string& topic);

// `text` between double quotes for a log line, so that it can neither break the line nor forge
// another: quotes, backslashes, control characters, non-characters and bytes that are not UTF-8
// are escaped. A text longer than `max_bytes` is cut at a character boundary and followed by
// "…" and its length in bytes.
std::string quotedForLog(const std::string& text, std::size_t max_bytes = 64);
