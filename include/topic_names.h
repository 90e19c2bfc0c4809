// What a topic name that this service publishes to may hold, and how such a name is shown in a
// log line. The broker ends the connection of a client that publishes to a name with a wildcard,
// a control character or a Unicode non-character, and the protocol's 16-bit length field caps a
// name at 65,535 bytes of UTF-8: one such name in a dispatch pass would cut every device after it
// off, at every pass.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

constexpr std::size_t kMaxTopicBytes = 65535;

// Nothing when `topic` can be published to as it is; otherwise why not, as text for a log line.
std::optional<std::string> topicNameFault(const std::string& topic);

// `text` between double quotes for a log line, so that it can neither break the line nor forge
// another: quotes, backslashes, control characters, non-characters and bytes that are not UTF-8
// are escaped. A text longer than `max_bytes` is cut at a character boundary and followed by
// "…" and its length in bytes.
std::string quotedForLog(const std::string& text, std::size_t max_bytes = 64);
