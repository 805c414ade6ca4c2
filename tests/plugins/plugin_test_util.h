// Small pieces the plug-in tests share: a recording opener, file contents,
// a reader's result against the program's own.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/opener.h"

namespace kelo::testing {

// Records what the plug-ins hand to the desktop's opener instead of starting anything.
class RecordingOpener : public support::Opener {
public:
    Status open(const support::OpenRequest& request) override {
        std::lock_guard<std::mutex> lock(mu_);
        opened_.push_back(request.target);
        return {};
    }
    Status show_items(const std::string& path) override {
        std::lock_guard<std::mutex> lock(mu_);
        shown_.push_back(path);
        return {};
    }
    std::vector<std::string> opened() {
        std::lock_guard<std::mutex> lock(mu_);
        return opened_;
    }
    std::vector<std::string> shown() {
        std::lock_guard<std::mutex> lock(mu_);
        return shown_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mu_);
        opened_.clear();
        shown_.clear();
    }

private:
    std::mutex mu_;
    std::vector<std::string> opened_;
    std::vector<std::string> shown_;
};

// A plug-in reader's result against the program's own commands' reader for
// the same value: both take it, as the same value, or both refuse it with
// the same text.
template <typename Plugin, typename Own>
void expect_same_reading(const Plugin& plugin, const Own& own) {
    ASSERT_EQ(plugin.ok(), own.ok()) << (own.ok() ? plugin.error() : own.error());
    if (own.ok()) {
        EXPECT_EQ(*plugin, *own);
    } else {
        EXPECT_EQ(plugin.error(), own.error());
    }
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace kelo::testing
