// Reading a command's arguments from its payload, with the shell's rejection texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/shell.h"
#include "support/json_describe.h"
#include "support/result.h"

namespace kelo::app {

class Args {
public:
    explicit Args(const host::CommandCall& call) : call_(call) {}
    // Arguments of a call the command owns: take_string may move out of it.
    explicit Args(host::CommandCall& call) : call_(call), owned_(&call) {}

    Result<std::string> string(const char* key) const;
    // string(), the text moved out of the payload where the call is the
    // command's own (a large text is then never copied); the key reads as
    // an empty text afterwards.
    Result<std::string> take_string(const char* key);
    Result<std::optional<std::string>> opt_string(const char* key) const;
    Result<bool> boolean(const char* key) const;
    Result<std::optional<bool>> opt_bool(const char* key) const;
    Result<std::uint64_t> u64(const char* key) const;
    Result<std::optional<std::uint64_t>> opt_u64(const char* key) const;
    Result<std::uint32_t> u32(const char* key) const;
    Result<double> number(const char* key) const;
    Result<std::optional<double>> opt_number(const char* key) const;
    // The value under key as it came; nullptr when absent or null.
    Result<const Value*> opt_value(const char* key) const { return find(key, true); }
    Result<std::shared_ptr<host::IpcChannel>> channel(const char* key) const;

    // "state not managed for field `{}` on command `{}`. ..."
    Error state_not_managed(const char* field) const;

private:
    // The value under key; nullptr when absent (or the payload is not an object).
    Result<const Value*> find(const char* key, bool optional) const;
    Error invalid(const char* key, const std::string& detail) const;
    const host::CommandCall& call_;
    host::CommandCall* owned_ = nullptr;
};

// Descriptions of a value that has the wrong kind.
using json::describe_unexpected;

}  // namespace kelo::app
