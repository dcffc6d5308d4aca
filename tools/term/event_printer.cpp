// The console's printing: timed lines, the terminal's status line, a line per library event.
#include "tools/term/event_printer.h"

#include "tools/term/code_names.h"
#include "common/locks.h"

namespace term {
namespace {

// The host thread is whichever thread started the console; a cancellation
// report made inside Clear, Close or Release arrives on it.
thread_local bool tHostThread = false;

// Data longer than this is shown as a dump of 16 bytes a line.
constexpr size_t kInlineBytes = 16;

}  // namespace

Console::Console(FILE* out) : out_(out), lock_(plat::CreateMutex(nullptr)) {}

Console::~Console() {
    if (lock_) plat::CloseHandle(lock_);
}

// Sets time zero for the elapsed times in Line and marks the calling thread. The mark is a
// thread_local, so every other thread reads its own false copy; calling this from a different
// thread than the host's would label reports wrongly.
void Console::Start() {
    startTicks_ = plat::GetTickCount();
    tHostThread = true;
}

// Keeps the pointer, not a copy: the moment must outlive its use here, and changing it between
// lines changes the time they show. Null goes back to the tick count and the thread mark.
void Console::StartGiven(const GivenMoment* moment) { given_ = moment; }

bool Console::OnHostThread() const { return given_ ? given_->hostThread : tHostThread; }

void Console::Line(const char* threadKind, const std::string& text) {
    // A trace's times run on past the 49.7 days of a 32-bit tick count.
    const uint64_t elapsed = given_ ? given_->micros / 1000
                                    : uint64_t{plat::GetTickCount() - startTicks_};
    // Room for the longest 64-bit number, 20 digits, with a thread kind of up to 20 characters;
    // snprintf would cut anything longer.
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "[%7llu ms] %-9s ",
                  static_cast<unsigned long long>(elapsed), threadKind);
    Write(prefix + text + "\n");
}

// Adds no line end, so the text must bring its own, or whatever is written next continues on the
// same row.
void Console::Plain(const std::string& text) { Write(text); }

void Console::SetLog(FILE* log) { log_ = log; }

namespace {

// Overwrites a status line of this length with blanks and returns to its start.
std::string Erase(size_t length) { return "\r" + std::string(length, ' ') + "\r"; }

}  // namespace

void Console::Write(const std::string& text) {
    // A console that could not get its lock still prints; lines may then mix.
    tarnwick::MutexLock guard(lock_);
    std::string shown = text;
    // Blanks, text and status go out in one string. With the status "50%" that is a return, three
    // blanks, a return, the text, then "50%" again; the text's line end is what puts the status on
    // the row below.
    if (!status_.empty()) shown = Erase(status_.size()) + text + status_;
    if (out_) {
        std::fwrite(shown.data(), 1, shown.size(), out_);
        std::fflush(out_);
    }
    if (log_) {
        // The log gets text, not shown, which keeps the returns and blanks of the redraw out of
        // it.
        std::fwrite(text.data(), 1, text.size(), log_);
        std::fflush(log_);
    }
}

// out_ is used here without a null test, so SetTerminal(true) goes only with a real stream.
void Console::SetStatus(const std::string& status) {
    if (!terminal_) return;
    tarnwick::MutexLock guard(lock_);
    // Must come before status_ changes, because the old length says how much to blank: going from
    // "100 of 200" to "done", ten blanks leave no tail behind.
    std::string shown = Erase(status_.size()) + status;
    status_ = status;
    std::fwrite(shown.data(), 1, shown.size(), out_);
    std::fflush(out_);
}

std::string QuotedText(const uint8_t* data, size_t count) {
    std::string text = "\"";
    for (size_t i = 0; i < count; ++i) {
        const uint8_t c = data[i];
        switch (c) {
            case '\r': text += "\\r"; break;
            case '\n': text += "\\n"; break;
            case '\t': text += "\\t"; break;
            case '\\': text += "\\\\"; break;
            case '"': text += "\\\""; break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    text += static_cast<char>(c);
                } else {
                    // The escape has exactly two digits, so the byte 0x01 followed by the letter a
                    // shows as \x01a and is read as two digits, then text.
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    text += hex;
                }
        }
    }
    return text + "\"";
}

// Gives 3 * count - 1 characters, as blanks stand only between bytes, and an empty string for no
// bytes.
std::string HexBytes(const uint8_t* data, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", data[i]);
        if (i) text += ' ';
        text += hex;
    }
    return text;
}

namespace {

std::string DataHead(uint32_t count) {
    return "data " + std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

}  // namespace

void EventPrinter::DataOfUnknownBytes(uint32_t count) {
    timeline_.DataReceived(nullptr, count);
    console_.Line("receiver", DataHead(count) + " (not recorded)");
}

void EventPrinter::OnDataReceived(const uint8_t* data, uint32_t count, uint32_t) {
    timeline_.DataReceived(data, count);
    const std::string head = DataHead(count);
    // 16 bytes still fit on the event's own line; 17 start the dump.
    if (count <= kInlineBytes) {
        console_.Line("receiver", head + "  " + QuotedText(data, count) + "  " +
                                      HexBytes(data, count));
        return;
    }
    std::string text = head;
    // Twenty bytes make two rows, 0000 with 16 bytes and 0010 with 4. All rows gather in one text
    // for a single Line call, so no other thread's line can fall between them.
    for (uint32_t at = 0; at < count; at += kInlineBytes) {
        const uint32_t n = count - at < kInlineBytes ? count - at : kInlineBytes;
        // Exactly enough for eight hex digits: %04x is a minimum width, and offsets from 0x10000
        // on take more.
        char offset[16];
        std::snprintf(offset, sizeof offset, "\n    %04x  ", static_cast<unsigned>(at));
        std::string hex = HexBytes(data + at, n);
        // A full row has 47 characters and a row of 4 bytes has 11; padding both to 48 lines up
        // the quoted column and leaves a blank before it.
        hex.resize(kInlineBytes * 3, ' ');
        text += offset + hex + QuotedText(data + at, n);
    }
    console_.Line("receiver", text);
}

void EventPrinter::OnCommError(uint32_t code, uint32_t) {
    timeline_.CommError(code);
    // Null for a code the table does not hold; the line then ends after the name, without a
    // meaning.
    const CodeName* entry = CommErrors().Find(code);
    console_.Line("monitor", CommErrorName(code) + (entry ? std::string(": ") + entry->meaning
                                                          : std::string()));
}

void EventPrinter::OnLineStatus(uint32_t status, uint32_t handleId) {
    // Any status other than STATUS_READY counts as not ready in the timeline, while the printed
    // line still names the actual value.
    timeline_.HandleReadiness(handleId, status == STATUS_READY ? 1 : 0);
    const CodeName* entry = LineStatusValues().Find(status);
    console_.Line("monitor", LineStatusName(status) + " handle " + std::to_string(handleId) +
                                 (entry ? std::string(": ") + entry->meaning : std::string()));
}

void EventPrinter::OnOutputComplete(uint32_t result, uint32_t flags, int32_t userValue,
                                    uint32_t bytesSent, uint32_t handleId) {
    const CodeName* entry = OutputResults().Find(result);
    std::string text = OutputResultName(result) + " handle " + std::to_string(handleId) +
                       " user " + std::to_string(userValue) + ", " + std::to_string(bytesSent) +
                       (bytesSent == 1 ? " byte" : " bytes") + " sent, flags " +
                       WriteFlagsText(flags);
    if (entry) text += std::string(": ") + entry->meaning;
    console_.Line(console_.OnHostThread() ? "host" : "port", text);
    // After the line, so that a status line drawn from the report comes below it.
    timeline_.OutputComplete(result, flags, userValue, bytesSent, handleId);
}

}  // namespace term
