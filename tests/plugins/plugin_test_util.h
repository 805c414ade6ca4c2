// Small pieces the plug-in tests share: a recording opener, file contents.
#pragma once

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

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace kelo::testing
