/*
 * Checks MQTT topics and makes arbitrary text printable. topicNameFault and quotedForLog both walk
 * a string with decodeAt, which tells them the code point and how far to step; the first stops at
 * a fault, the second escapes it and goes on. topic_matches_sub works on raw bytes and needs no
 * decoding, since '+', '#' and '/' are never part of a longer UTF-8 sequence.
 */
#include "topic_names.h"

#include <cstdint>
#include <cstdio>

namespace {

// One UTF-8 sequence at `at`: its code point and length, or a length of 0 when the bytes there
// are not well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
struct Decoded {
    std::uint32_t code_point;
    std::size_t length;
};

Decoded decodeAt(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    std::uint32_t cp = 0;
    // The smallest code point that needs the chosen length: C0 AF decodes to 0x2F, below 0x80, and
    // is refused as overlong.
    std::uint32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, least = 0x10000;
    } else {
        return {0, 0};
    }
    if (at + length > text.size()) return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return {0, 0};
        // Each continuation byte adds six bits: C3 A9 gives 0x03 from the lead, then (0x03 << 6) |
        // 0x29 = 0xE9.
        cp = (cp << 6) | (byte(at + i) & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, length};
}

bool isControl(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The mask drops the plane and the lowest bit, so the last two code points of each plane match:
// 0x1FFFF & 0xFFFE is 0xFFFE.
bool isNonCharacter(std::uint32_t cp) {
    return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

std::string codePointName(std::uint32_t cp) {
    char name[16];
    std::snprintf(name, sizeof(name), "U+%04X", static_cast<unsigned>(cp));
    return name;
}

}  // namespace

bool topic_matches_sub(const std::string& sub, const std::string& topic) {
    std::size_t s = 0;
    std::size_t t = 0;
    while (s < sub.size() && t < topic.size()) {
        if (sub[s] == topic[t]) {
            ++s;
            ++t;
        } else if (sub[s] == '+') {
            // '+' takes the rest of this level only: in "app2dev/+" it eats "pump1" and stops at
            // the end or at the next '/'.
            while (t < topic.size() && topic[t] != '/') {
                ++t;
            }
            ++s;
        } else if (sub[s] == '#') {
            return s + 1 == sub.size();
        } else {
            return false;
        }
    }
    if (s == sub.size()) {
        return t == topic.size();
    }
    // "a/#" also matches its parent "a": the topic is used up and exactly "/#" is left.
    return sub.compare(s, std::string::npos, "/#") == 0;
}

// Gives the first fault in byte order, or nullopt when there is none. The length limit comes first
// and counts bytes, not characters.
std::optional<std::string> topicNameFault(const std::string& topic) {
    if (topic.size() > kMaxTopicBytes) {
        return "超过 MQTT 主题上限 " + std::to_string(kMaxTopicBytes) + " 字节";
    }
    for (std::size_t at = 0; at < topic.size();) {
        const Decoded d = decodeAt(topic, at);
        if (d.length == 0) return std::string("不是有效的 UTF-8");
        if (d.code_point == '+' || d.code_point == '#') {
            return std::string("含有通配符 '") + static_cast<char>(d.code_point) + "'";
        }
        if (isControl(d.code_point)) return "含有控制字符 " + codePointName(d.code_point);
        if (isNonCharacter(d.code_point)) return "含有非字符 " + codePointName(d.code_point);
        at += d.length;
    }
    return std::nullopt;
}

std::string quotedForLog(const std::string& text, std::size_t max_bytes) {
    std::string shown = "\"";
    std::size_t at = 0;
    while (at < text.size()) {
        const Decoded d = decodeAt(text, at);
        const std::size_t length = d.length == 0 ? 1 : d.length;
        // max_bytes counts source bytes, not the longer escaped output, and a sequence that does
        // not fit whole is left out. "ab\n" with a limit of 2 shows ab and then the total of 3
        // bytes.
        if (at + length > max_bytes) break;
        char escape[16];
        if (d.length == 0) {
            std::snprintf(escape, sizeof(escape), "\\x%02x",
                          static_cast<unsigned>(static_cast<unsigned char>(text[at])));
            shown += escape;
        } else if (d.code_point == '"' || d.code_point == '\\') {
            shown += '\\';
            shown += static_cast<char>(d.code_point);
        } else if (d.code_point == '\n') {
            shown += "\\n";
        } else if (d.code_point == '\r') {
            shown += "\\r";
        } else if (d.code_point == '\t') {
            shown += "\\t";
        } else if (isControl(d.code_point) || isNonCharacter(d.code_point)) {
            if (d.code_point > 0xFFFF) {
                std::snprintf(escape, sizeof(escape), "\\U%08x",
                              static_cast<unsigned>(d.code_point));
            } else {
                std::snprintf(escape, sizeof(escape), "\\u%04x",
                              static_cast<unsigned>(d.code_point));
            }
            shown += escape;
        } else {
            shown.append(text, at, length);
        }
        at += length;
    }
    shown += '"';
    if (at < text.size()) {
        shown += "… (共 " + std::to_string(text.size()) + " 字节)";
    }
    return shown;
}
