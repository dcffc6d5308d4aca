// Reading a field trace: its first line, its header, and each record by the
// record table's names, with the line where it stops being readable.
#include "tools/term/trace_reader.h"

#include <algorithm>
#include <cstring>

namespace term {
namespace {

using tarnwick::trace::Info;
using tarnwick::trace::Kind;
using tarnwick::trace::KindName;
using tarnwick::trace::kMaxValues;
using tarnwick::trace::Op;

// Turns the text of a field trace, fed in pieces of whatever size, into a header and a run of
// records handed to a sink. Feed gathers pieces into whole lines and Line sends each one on: the
// first to FirstLine, those up to "records" to HeaderLine, the rest to RecordLine. The small
// parsers below return false on text that does not fit, and that travels up to Line, which makes
// it a Damaged status. The first status other than Reading is final, and Finish, called once after
// the last Feed, decides between Whole and Cut.
constexpr const char* kFormatWord = "tarnwick-trace";
// A first line longer than this without its end is no trace's.
constexpr size_t kFirstLineMost = 256;
// No record is longer: the library's buffer holds 256 KiB, a data byte takes
// two digits, and every other value a few.
constexpr size_t kLineMost = 1u << 20;
// No session lasts longer than a century of microseconds; a time beyond
// that is damage, and would stretch the chart's time axis without end.
constexpr uint64_t kMicrosMost = 100ull * 366 * 24 * 3600 * 1000000;

// Splits at each single blank, so two blanks in a row, or one at the end, give an empty word,
// which the number and field parsers then refuse. The result has at least one word even for an
// empty line, so a caller may take words[0] unchecked.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
        const size_t blank = line.find(' ', start);
        words.push_back(line.substr(start, blank == std::string::npos ? blank : blank - start));
        if (blank == std::string::npos) return words;
        start = blank + 1;
    }
}

// Decimal digits alone, the whole word, within 64 bits.
bool Unsigned(const std::string& word, uint64_t* value) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so a longer word is refused
    // at once, leading zeros included.
    if (word.empty() || word.size() > 20) return false;
    uint64_t v = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With v at
        // 1844674407370955161 a next digit of 5 still fits, while for 6 the bound drops to
        // 1844674407370955160 and the word is refused.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

// A '-' is the only sign taken: "+5" fails in Unsigned, and so does a lone "-", which leaves it an
// empty word.
bool Signed(const std::string& word, int64_t* value) {
    const bool negative = !word.empty() && word[0] == '-';
    uint64_t magnitude = 0;
    if (!Unsigned(negative ? word.substr(1) : word, &magnitude)) return false;
    // The negative side reaches one further: -9223372036854775808 is read, 9223372036854775808 is
    // not. Negating as unsigned below keeps that lowest value free of signed overflow.
    if (magnitude > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return false;
    *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// A number of at most 32 bits; 4294967296 is refused rather than cut down to 0.
bool Small(const std::string& word, uint32_t* value) {
    uint64_t v = 0;
    if (!Unsigned(word, &v) || v > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits a byte, high half first: "410a" gives the bytes 0x41 and 0x0A. An empty word is valid
// and gives no bytes; after a failure, bytes may hold the part read so far.
bool Hex(const std::string& word, std::string* bytes) {
    if (word.size() % 2) return false;
    bytes->clear();
    for (size_t i = 0; i < word.size(); i += 2) {
        const int high = HexDigit(word[i]), low = HexDigit(word[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes->push_back(static_cast<char>(high << 4 | low));
    }
    return true;
}

// A text with its blanks, '%', '=' and bytes outside printable ASCII as %XX.
bool Unescape(const std::string& word, std::string* text) {
    text->clear();
    for (size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            text->push_back(word[i]);
            continue;
        }
        // Both digits must lie within the word: "%4" ends too early, "%41" just fits.
        if (i + 2 >= word.size()) return false;
        const int high = HexDigit(word[i + 1]), low = HexDigit(word[i + 2]);
        if (high < 0 || low < 0) return false;
        text->push_back(static_cast<char>(high << 4 | low));
        // Steps over the two digits; the loop's own step passes the '%'.
        i += 2;
    }
    return true;
}

// "name=value" split at its first '='; false for a word without one or
// without a name.
bool Field(const std::string& word, std::string* name, std::string* value) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    *name = word.substr(0, eq);
    *value = word.substr(eq + 1);
    return true;
}

bool FindKind(const std::string& word, Kind* kind) {
    for (Kind k : {Kind::Call, Kind::Report, Kind::Serial, Kind::Event, Kind::Trace}) {
        if (word == KindName(k)) {
            *kind = k;
            return true;
        }
    }
    return false;
}

// An operation is found by kind and name together, so a name listed under another kind does not
// match. When nothing is found, op is left as it was.
bool FindOp(Kind kind, const std::string& name, Op* op) {
    for (size_t i = 0; i < static_cast<size_t>(Op::Count_); ++i) {
        const auto candidate = static_cast<Op>(i);
        if (Info(candidate).kind == kind && name == Info(candidate).name) {
            *op = candidate;
            return true;
        }
    }
    return false;
}

// The start of a line that cannot be read, as one line of plain text.
std::string Quoted(const std::string& line) {
    std::string shown = line.size() > 40 ? line.substr(0, 40) + "..." : line;
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    }
    return "'" + shown + "'";
}

}  // namespace

// The index serves both as the place in TraceRecord::values and as the bit number in
// TraceRecord::present. The table's names end at the first null or at kMaxValues. A record whose
// op was never set holds Count_, which has no table entry to look up, hence the first test.
int FieldIndex(Op op, const char* field) {
    if (op >= Op::Count_) return -1;
    const tarnwick::trace::OpInfo& info = Info(op);
    for (uint32_t i = 0; i < kMaxValues && info.fields[i]; ++i) {
        if (std::strcmp(info.fields[i], field) == 0) return static_cast<int>(i);
    }
    return -1;
}

bool TraceRecord::Get(const char* field, int64_t* value) const {
    const int i = FieldIndex(op, field);
    // A field the op has but this record lacked is told by its clear bit; its slot in values holds
    // 0, which could pass for a real value.
    if (i < 0 || !(present & (1u << i))) return false;
    *value = values[i];
    return true;
}

int64_t TraceRecord::Value(const char* field, int64_t fallback) const {
    int64_t value = fallback;
    // Get writes only when the field is there, so the fallback stands otherwise.
    Get(field, &value);
    return value;
}

// The sink runs inside Feed, on the caller's thread, and must hold a target: calling an empty
// std::function throws.
TraceReader::TraceReader(RecordSink sink) : sink_(std::move(sink)) {}

// Ends the reading: with the status no longer Reading, Feed takes no more text and Finish leaves
// the verdict alone. The unfinished line is dropped.
void TraceReader::Fail(Status status, const std::string& problem) {
    status_ = status;
    problem_ = problem;
    pending_.clear();
}

void TraceReader::Feed(const char* data, size_t size) {
    while (size > 0 && status_ == Status::Reading) {
        const void* end = std::memchr(data, '\n', size);
        const size_t take = end ? static_cast<size_t>(static_cast<const char*>(end) - data) : size;
        pending_.append(data, take);
        data += take;
        size -= take;
        // Checked before looking for the line's end, so that a large file of another kind without
        // line breaks is refused early instead of being gathered up.
        if (lineNumber_ == 0 && pending_.size() > kFirstLineMost) {
            Fail(Status::NotATrace, "is not a field trace of Tarnwick.dll: its first line is not '" +
                                        std::string(kFormatWord) + " <version>'");
            return;
        }
        if (pending_.size() > kLineMost) {
            Fail(Status::Damaged, "line " + std::to_string(lineNumber_ + 1) +
                                      " is longer than any record of a trace");
            return;
        }
        // The piece ended inside a line; what is in pending_ waits for the next Feed.
        if (!end) return;
        ++data;
        --size;
        std::string line;
        // Leaves pending_ empty before the line is read, so anything in it at Finish is a line
        // that never got its end.
        line.swap(pending_);
        Line(std::move(line));
    }
}

void TraceReader::Finish() {
    // An earlier refusal or damage tells more than how the file ended, so it is kept.
    if (status_ != Status::Reading) return;
    if (lineNumber_ == 0 && pending_.empty()) {
        Fail(Status::NotATrace, "is empty, not a field trace");
        return;
    }
    if (lineNumber_ == 0) {
        // A first line without its end: whatever it says, nothing follows.
        const std::string first = pending_;
        if (!FirstLine(first)) return;
        Fail(Status::Cut, "the file ends in its first line: it was cut there");
        return;
    }
    // A last line without its line break counts as cut even if it would read well: "took=12" may
    // be the start of "took=1234".
    if (!pending_.empty()) {
        Fail(Status::Cut, "line " + std::to_string(lineNumber_ + 1) +
                              " ends in the middle: the file was cut there");
        return;
    }
    if (!inRecords_) {
        Fail(Status::Cut, "the file ends in its header, after line " +
                              std::to_string(lineNumber_) + ": it was cut there");
        return;
    }
    // End, Stopped and Rotated each set ending_, so a trace closed by one of them is whole.
    if (ending_ == Op::Count_) {
        Fail(Status::Cut, "the file ends after line " + std::to_string(lineNumber_) +
                              " without the trace's end ('trace End'): it was cut there, or is still "
                              "being written");
        return;
    }
    status_ = Status::Whole;
}

void TraceReader::Line(std::string line) {
    // Counted before the line is read, so that messages and TraceRecord::line number it from 1.
    ++lineNumber_;
    // A file that went through a tool that ends its lines with CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (lineNumber_ == 1) {
        FirstLine(line);
        return;
    }
    // Every byte of a line is printable ASCII: a text carries the others as
    // %XX. One that is not is damage, and kept off the outputs.
    const bool printable = std::all_of(line.begin(), line.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
    if (!printable || !(inRecords_ ? RecordLine(line) : HeaderLine(line))) {
        // The line's reader has already failed with a more exact message; the general one must not
        // replace it.
        if (status_ != Status::Reading) return;
        Fail(Status::Damaged, "line " + std::to_string(lineNumber_) + " cannot be read: " +
                                  Quoted(line));
    }
}

bool TraceReader::FirstLine(const std::string& line) {
    const std::vector<std::string> words = Words(line);
    uint32_t version = 0;
    // Version 0 is refused here as no trace at all, while a version above kTraceFormatVersion gets
    // its own status below, so that the user learns a newer reader would do.
    if (words.size() != 2 || words[0] != kFormatWord || !Small(words[1], &version) ||
        version == 0) {
        Fail(Status::NotATrace, "is not a field trace of Tarnwick.dll: its first line is not '" +
                                    std::string(kFormatWord) + " <version>'");
        return false;
    }
    if (version > kTraceFormatVersion) {
        Fail(Status::Newer, "is a field trace of format version " + std::to_string(version) +
                                ", newer than this tarnwick-term reads (" +
                                std::to_string(kTraceFormatVersion) +
                                "): read it with a newer tarnwick-term");
        return false;
    }
    header_.version = version;
    return true;
}

bool TraceReader::HeaderLine(const std::string& line) {
    const std::vector<std::string> words = Words(line);
    const std::string& word = words[0];
    auto one = [&](auto parse, auto* value) {
        return words.size() == 2 && parse(words[1], value);
    };
    // "key=value ..." into the fields named, each a number.
    auto fields = [&](std::initializer_list<std::pair<const char*, uint32_t*>> wanted) {
        for (size_t i = 1; i < words.size(); ++i) {
            std::string name, value;
            uint32_t number = 0;
            // Every value must be a number, also under a name not wanted here; such a name is then
            // passed over. A wanted field that is missing keeps its default, and of one given
            // twice the last counts.
            if (!Field(words[i], &name, &value) || !Small(value, &number)) return false;
            for (const auto& w : wanted) {
                if (name == w.first) *w.second = number;
            }
        }
        return true;
    };
    if (word == "records") {
        if (words.size() != 1) return false;
        // From the next line on, Line calls RecordLine instead.
        inRecords_ = true;
        return true;
    }
    if (word == "library") {
        if (words.size() != 2) return false;
        header_.library = words[1];
        return true;
    }
    if (word == "port") {
        if (words.size() != 2) return false;
        header_.port = words[1];
        return true;
    }
    if (word == "process") return one(Small, &header_.process);
    if (word == "part") return one(Small, &header_.part);
    if (word == "limit") return one(Unsigned, &header_.limit);
    if (word == "mask") return one(Signed, &header_.mask);
    if (word == "data") {
        if (words.size() != 2 || (words[1] != "bytes" && words[1] != "lengths")) return false;
        header_.withData = words[1] == "bytes";
        return true;
    }
    if (word == "line") {
        header_.hasLine = true;
        return fields({{"baud", &header_.baudRate},
                       {"bits", &header_.dataBits},
                       {"parity", &header_.parity},
                       {"stop", &header_.stopBits},
                       {"timeout", &header_.timeoutMs},
                       {"buffer", &header_.bufferSize}});
    }
    if (word == "handle") {
        TraceHeader::Handle handle{0, 0};
        // An id of 0 also means that the line had no id field, as the handle starts out with 0.
        if (!fields({{"id", &handle.id}, {"mode", &handle.mode}}) || handle.id == 0) return false;
        header_.handles.push_back(handle);
        return true;
    }
    // A line a later library added: the header's lines are each on their own.
    return true;
}

bool TraceReader::RecordLine(const std::string& line) {
    if (ending_ == Op::End || ending_ == Op::Rotated) {
        Fail(Status::Damaged, "line " + std::to_string(lineNumber_) +
                                  " comes after the trace's end, which no record does");
        return false;
    }
    const std::vector<std::string> words = Words(line);
    TraceRecord record;
    record.line = lineNumber_;
    Kind kind = Kind::Call;
    std::string name, value;
    // The least a record has is five words: start, thread, kind, operation and took, as in "1200 7
    // <kind> <operation> took=35". The operation's fields stand between the last two, so took must
    // be the last word.
    if (words.size() < 5 || !Unsigned(words[0], &record.start) ||
        !Small(words[1], &record.thread) || !FindKind(words[2], &kind) ||
        !Field(words.back(), &name, &value) || name != "took" || !Unsigned(value, &record.took) ||
        record.start > kMicrosMost || record.took > kMicrosMost) {
        return false;
    }
    const bool known = FindOp(kind, words[3], &record.op);
    // Starts after the operation's name and stops short of the last word, took, which is already
    // read.
    for (size_t i = 4; i + 1 < words.size(); ++i) {
        if (!Field(words[i], &name, &value)) return false;
        if (name == "data") {
            if (!Hex(value, &record.data)) return false;
            record.hasData = true;
        } else if (name == "text") {
            if (!Unescape(value, &record.text)) return false;
        } else {
            int64_t number = 0;
            if (!Signed(value, &number)) return false;
            // A field the table does not name (one a later library added) is read past.
            const int index = known ? FieldIndex(record.op, name.c_str()) : -1;
            if (index >= 0) {
                record.values[index] = number;
                // A field at index 2 goes to values[2] and sets bit 4 in present, which Get tests.
                record.present |= 1u << index;
            }
        }
    }
    ++records_;
    // An unknown operation had its fields checked for form all the same, so damage in it is still
    // found; it is counted but not handed to the sink.
    if (!known) {
        ++unknown_;
        return true;
    }
    // Apart from Dropped, which may stand amid the records, the trace's own operations end it.
    // After Stopped only End may follow, and it then takes Stopped's place in ending_.
    if (kind == Kind::Trace && record.op != Op::Dropped) {
        if (ending_ == Op::Stopped && record.op != Op::End) {
            Fail(Status::Damaged, "line " + std::to_string(lineNumber_) +
                                      " comes after the trace stopped, which no record does");
            return false;
        }
        ending_ = record.op;
    } else if (ending_ == Op::Stopped) {
        Fail(Status::Damaged, "line " + std::to_string(lineNumber_) +
                                  " comes after the trace stopped, which no record does");
        return false;
    }
    // Reached only once the whole line has been read and its place in the order accepted, so the
    // sink gets no half-read record. The trace's own records, its endings included, are handed on
    // too.
    sink_(record);
    return true;
}

}  // namespace term
