// Log records: level, target (module path), source location and message.
// Records go to every installed sink; tests install a capturing sink.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
const char* level_name(Level level);
// The number the web view receives: Trace 1, Debug 2, Info 3, Warn 4, Error 5.
int level_number(Level level);

inline constexpr const char* kRootTarget = "kelo_agent_desktop_lib";
// The root of the desktop shell layer's own targets (host/): outside the
// program's root, so the shell's records never pass for the program's.
inline constexpr const char* kShellRootTarget = "kelo_host";

struct Record {
    Level level;
    std::string target;
    const char* file;
    int line;
    std::string message;
};

// The longest message a record keeps, far above any real one: a longer one is
// cut, so that no single record can fill the log file and begin it anew.
inline constexpr std::size_t kMaxMessageBytes = 65536;

// Text from outside as a record shows it: a line feed or carriage return
// written as "\n" or "\r", so that no text can begin a line of its own that
// reads as another record; a tab as "\t" and a backslash as "\\", so that no
// text can pass for an escape; every other control character (C0, DEL, C1),
// U+2028/U+2029, the bidirectional embeddings, overrides and isolates
// (U+202A-U+202E, U+2066-U+2069) and U+FEFF as "\u{hex}", so that none can
// drive a terminal that shows the log, split a record for a reader or reorder
// what it shows. Other characters, and bytes that are no UTF-8, stay.
std::string escape(std::string_view text);

// escape() for a stream that must read as UTF-8 (a terminal): every byte that
// is no UTF-8 written as "\xhh" as well, one by one (a lone 0x9B, which a
// terminal may take for a CSI, an overlong form, an encoded surrogate, a code
// point past U+10FFFF, a sequence cut short). The log keeps such bytes as
// they are, so that a record names a file by its very bytes.
std::string escape_bytes(std::string_view text);

// A JSON text with the characters escape() writes as "\u{hex}" written as
// JSON's own "\uXXXX" escapes instead, so that it still reads as the same
// JSON; the backslashes of its escapes stand.
std::string escape_json(std::string_view json);

// A message as one record holds it: escape()d and, past kMaxMessageBytes, cut
// at a character and marked as cut. Every record's message passes through it.
std::string one_line(std::string message);

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", time in UTC.
std::string format_line(const Record& record, std::time_t when);

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record, const std::string& line) = 0;
};

// The minimum level that reaches the sinks (Info unless changed).
void set_min_level(Level level);
bool enabled(Level level);

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
void clear_sinks();

void write(Level level, std::string target, const char* file, int line, std::string message);

std::string module_target(const char* module);
// "kelo_host::<module>", or "kelo_host" for "".
std::string shell_target(const char* module);

// FileSink::open's *error for a name that holds no regular file.
inline constexpr const char* kNotRegularLogFile = "it is not a regular file";

// Appends each line to a file; begins the file anew (deleting the old one)
// when a line would take it past max_bytes. The file is the program's own:
// it is opened without waiting and never through a link at its name, and
// anything at the name but a regular file (a link, a pipe, a folder, a
// device) is refused at once, when the sink is opened (*not_regular is then
// set, and *error says so) and when the file is begun anew (the lines then
// go nowhere until a regular file can be made there). Only the file the sink
// has open is deleted: what was put at the name since is left as it is.
class FileSink : public Sink {
public:
    static std::shared_ptr<FileSink> open(const std::string& path, std::uint64_t max_bytes, std::string* error,
                                          bool* not_regular = nullptr);
    void write(const Record& record, const std::string& line) override;
    ~FileSink() override;

private:
    FileSink(std::string path, std::uint64_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {}
    bool reopen(bool begin_anew, std::string* error, bool* not_regular);
    std::mutex mu_;
    std::string path_;
    std::uint64_t max_bytes_;
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
};

class StdoutSink : public Sink {
public:
    void write(const Record& record, const std::string& line) override;
};

// Keeps every record; for tests.
class CaptureSink : public Sink {
public:
    void write(const Record& record, const std::string& line) override;
    std::vector<Record> records() const;
    bool contains(Level level, const std::string& message) const;
    void clear();

private:
    mutable std::mutex mu_;
    std::vector<Record> records_;
};

// Installs a CaptureSink for the lifetime of the object.
class ScopedCapture {
public:
    ScopedCapture();
    ~ScopedCapture();
    CaptureSink& sink() { return *sink_; }
    std::vector<Record> records() const { return sink_->records(); }
    bool contains(Level level, const std::string& message) const { return sink_->contains(level, message); }

private:
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace kelo::log

// A record under the target TARGET (evaluated only when LEVEL is enabled);
// the level is tested before formatting.
#define KELO_LOG_UNDER(LEVEL, TARGET, ...)                                                                 \
    do {                                                                                                   \
        if (::kelo::log::enabled(::kelo::log::Level::LEVEL)) {                                             \
            ::kelo::log::write(::kelo::log::Level::LEVEL, TARGET, __FILE__, __LINE__,                     \
                               ::fmt::format(__VA_ARGS__));                                                \
        }                                                                                                  \
    } while (0)

// KLOG(Warn, "data_store", "[data-store] failed: {}", text)
// The module "" names the program's root target.
#define KLOG(LEVEL, MODULE, ...) KELO_LOG_UNDER(LEVEL, ::kelo::log::module_target(MODULE), __VA_ARGS__)

// HLOG(Error, "gtk", "[gtk] ..."): a record of the desktop shell layer.
#define HLOG(LEVEL, MODULE, ...) KELO_LOG_UNDER(LEVEL, ::kelo::log::shell_target(MODULE), __VA_ARGS__)
