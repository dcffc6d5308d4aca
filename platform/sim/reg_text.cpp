// The parser of Registry Editor text ("Windows Registry Editor Version 5.00"
// or "REGEDIT4"): [key] and [-key] sections, "name"=, @=, strings, dword:,
// hex: and hex(n): with continuation lines, and "name"=- deletions.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/reg_text.h"

namespace sim::detail {
namespace {

using Path = RegPath;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Strips blanks at both ends only. For text that is all blanks, begin runs up to end, so the
// result is an empty string and not an error.
std::string Trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Only text is lowered, so prefix must be given in lower case. pos must not exceed text.size(),
// because the unsigned subtraction below would otherwise wrap and let the loop read past the end.
bool StartsWithFolded(const std::string& text, size_t pos, const char* prefix) {
    const size_t length = std::strlen(prefix);
    if (text.size() - pos < length) return false;
    for (size_t k = 0; k < length; ++k) {
        // The cast matters: tolower is undefined for negative values, which a plain char above
        // 0x7F may be.
        if (std::tolower(static_cast<unsigned char>(text[pos + k])) != prefix[k]) return false;
    }
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 1 to maxDigits hex digits and nothing else.
bool ParseHexNumber(const std::string& text, size_t maxDigits, uint32_t* number) {
    // The length limit is also the overflow guard: callers pass 2 or 8, and 8 hex digits just fill
    // the 32 bits of result. *number is written only on success.
    if (text.empty() || text.size() > maxDigits) return false;
    uint32_t result = 0;
    for (char c : text) {
        const int digit = HexDigit(c);
        if (digit < 0) return false;
        result = result * 16 + static_cast<uint32_t>(digit);
    }
    *number = result;
    return true;
}

// Comma-separated bytes of one or two hex digits; a trailing comma is what
// regedit leaves before a line continuation, so it is accepted.
bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* bytes) {
    bytes->clear();
    if (Trim(text).empty()) return true;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string token =
            Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        const bool last = comma == std::string::npos;
        // An empty last token is accepted only after at least one byte. "01,02," yields two bytes,
        // while "," and "01,,02" fail because an empty token that is not the last one reaches
        // ParseHexNumber.
        if (token.empty() && last && !bytes->empty()) return true;
        uint32_t byte = 0;
        if (!ParseHexNumber(token, 2, &byte)) return false;
        bytes->push_back(static_cast<uint8_t>(byte));
        if (last) return true;
        start = comma + 1;
    }
}

// A quoted name or text starting at text[*pos] == '"', with \\ and \" escapes.
// Returns what is wrong with it, or null.
const char* ParseQuoted(const std::string& text, size_t* pos, std::string* out) {
    out->clear();
    // On success *pos ends one past the closing quote, so the caller goes on from there: "a\"b"=
    // read from 0 gives a"b and *pos 6. On failure *pos is unchanged and *out holds what was read
    // so far.
    for (size_t i = *pos + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            *pos = i + 1;
            return nullptr;
        }
        if (c == '\\') {
            // A backslash as the last character has nothing to escape; leaving the loop reports it
            // as a missing closing quote.
            if (i + 1 >= text.size()) break;
            const char escaped = text[++i];
            if (escaped != '\\' && escaped != '"') return "unknown escape in quoted text";
            out->push_back(escaped);
        } else {
            out->push_back(c);
        }
    }
    return "quoted text without its closing quote";
}

// What the ANSI registry functions read back from a string type that a
// version 5 file spells out in UTF-16LE bytes. A lone byte at the end is no
// character and is not read back; regedit imports such data as given.
void NarrowUtf16(std::vector<uint8_t>* bytes) {
    std::vector<uint8_t> narrow;
    narrow.reserve(bytes->size() / 2);
    // Units are little-endian: 41 00 AC 20 becomes 'A' and then '?', as 0x20AC does not fit in a
    // byte. The i + 1 bound drops an odd last byte.
    for (size_t i = 0; i + 1 < bytes->size(); i += 2) {
        const uint32_t unit = (*bytes)[i] | ((*bytes)[i + 1] << 8);
        narrow.push_back(unit < 0x100 ? static_cast<uint8_t>(unit) : static_cast<uint8_t>('?'));
    }
    *bytes = std::move(narrow);
}

// The data after "name"=. Returns what is wrong with it, or null.
const char* ParseValueData(const std::string& data, bool unicodeFile, ImportStep* step) {
    // data arrives trimmed, so a bare - is matched exactly; a quoted "-" begins with a quote and
    // is stored as a string.
    if (data == "-") {
        step->kind = ImportStep::kDeleteValue;
        return nullptr;
    }
    step->kind = ImportStep::kSetValue;
    if (!data.empty() && data[0] == '"') {
        size_t pos = 0;
        std::string text;
        if (const char* problem = ParseQuoted(data, &pos, &text)) return problem;
        if (!Trim(data.substr(pos)).empty()) return "text after the closing quote";
        step->value.type = plat::REG_SZ;
        step->value.data.assign(text.begin(), text.end());
        step->value.data.push_back(0);  // regedit stores the terminating NUL
        return nullptr;
    }
    if (StartsWithFolded(data, 0, "dword:")) {
        uint32_t number = 0;
        if (!ParseHexNumber(Trim(data.substr(6)), 8, &number)) return "dword needs 1 to 8 hex digits";
        step->value.type = plat::REG_DWORD;
        // Stored low byte first whatever the host's byte order: dword:0000000a becomes 0a 00 00
        // 00.
        step->value.data = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                            static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
        return nullptr;
    }
    if (StartsWithFolded(data, 0, "hex")) {
        size_t pos = 3;
        uint32_t type = plat::REG_BINARY;
        // The type in parentheses is itself hexadecimal, so hex(10) means type 16. Without
        // parentheses the type stays REG_BINARY.
        if (pos < data.size() && data[pos] == '(') {
            const size_t close = data.find(')', pos);
            if (close == std::string::npos || !ParseHexNumber(data.substr(pos + 1, close - pos - 1), 8, &type))
                return "hex(type) needs a type of 1 to 8 hex digits";
            pos = close + 1;
        }
        if (pos >= data.size() || data[pos] != ':') return "expected ':' after hex";
        if (!ParseHexBytes(data.substr(pos + 1), &step->value.data))
            return "hex data needs bytes of 1 or 2 hex digits separated by commas";
        const bool stringType =
            type == plat::REG_SZ || type == plat::REG_EXPAND_SZ || type == plat::REG_MULTI_SZ;
        // Only version 5 files are narrowed; the bytes of a REGEDIT4 file are kept as written, as
        // are types that hold no text.
        if (unicodeFile && stringType) NarrowUtf16(&step->value.data);
        step->value.type = type;
        return nullptr;
    }
    return "unrecognised value data";
}

}  // namespace

// Works in two passes: split the text into lines, then turn each section or value into one step,
// in file order. Steps are appended to *steps without clearing it, and those made before a bad
// line remain there when the result is false. error may be null.
bool ParseRegText(const std::string& text, std::vector<ImportStep>* steps, std::string* error) {
    std::vector<std::string> lines;
    size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // The <= lets empty text, or text ending in a newline, yield one last empty line. The loop
    // still ends, because start then becomes text.size() + 1.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }

    auto fail = [&](size_t lineNumber, const std::string& line, const char* problem) {
        if (error) {
            *error = "line " + std::to_string(lineNumber) + ": " + problem;
            if (!line.empty()) *error += ": " + line;
        }
        return false;
    };

    bool headerSeen = false;
    bool unicodeFile = false;
    bool inKey = false;
    Path current;
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t lineNumber = i + 1;
        std::string line = Trim(lines[i]);
        if (line.empty()) continue;
        // The first line that is not blank must be the header, compared exactly and with case;
        // even a comment ahead of it is refused.
        if (!headerSeen) {
            if (line == "Windows Registry Editor Version 5.00") {
                unicodeFile = true;
            } else if (line != "REGEDIT4") {
                return fail(lineNumber, line,
                            "expected \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"");
            }
            headerSeen = true;
            continue;
        }
        // Tested before lines are joined, so a comment ending in a backslash does not swallow the
        // line after it.
        if (line[0] == ';') continue;
        while (line.back() == '\\') {
            line.pop_back();
            if (++i >= lines.size() || Trim(lines[i]).empty())
                return fail(lineNumber, line, "line continued past the end of the value");
            line += Trim(lines[i]);
        }

        if (line[0] == '[') {
            // This also rejects a lone "[", so the line has at least two characters when size() -
            // 2 is computed below.
            if (line.back() != ']') return fail(lineNumber, line, "key name without its closing ']'");
            std::string name = line.substr(1, line.size() - 2);
            const bool deletion = !name.empty() && name[0] == '-';
            if (deletion) name.erase(0, 1);
            ImportStep step{deletion ? ImportStep::kDeleteKey : ImportStep::kCreateKey, {}, {}, {}};
            if (!SplitKeyPath(name, &step.path))
                return fail(lineNumber, line, "not a key path under HKEY_LOCAL_MACHINE");
            // A [-key] section accepts no values: one that follows it fails until a [key] section
            // opens.
            inKey = !deletion;
            current = step.path;
            steps->push_back(std::move(step));
            continue;
        }

        ImportStep step{ImportStep::kSetValue, {}, {}, {}};
        // The name is parsed before '=' is looked for, so a quoted name may itself contain '='.
        // For @ the step's name stays empty.
        size_t pos = 0;
        if (line[0] == '@') {
            pos = 1;
        } else if (line[0] == '"') {
            if (const char* problem = ParseQuoted(line, &pos, &step.name)) return fail(lineNumber, line, problem);
        } else {
            return fail(lineNumber, line, "neither a key, a value nor a comment");
        }
        if (!inKey) return fail(lineNumber, line, "value outside a key section");
        while (pos < line.size() && IsBlank(line[pos])) ++pos;
        if (pos >= line.size() || line[pos] != '=') return fail(lineNumber, line, "expected '=' after the value name");
        if (const char* problem = ParseValueData(Trim(line.substr(pos + 1)), unicodeFile, &step))
            return fail(lineNumber, line, problem);
        // Copied, not moved, since further values of the same section need current too.
        step.path = current;
        steps->push_back(std::move(step));
    }
    // Reached with no header only when every line was blank. The empty line argument keeps fail
    // from adding a quoted line to the message.
    if (!headerSeen) return fail(1, "", "expected \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"");
    return true;
}


}  // namespace sim::detail
