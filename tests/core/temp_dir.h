// A fresh folder under the temporary folder, owned by one object: the folder
// and all it holds go when the owner goes, also when the test fails or throws
// before its end.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace kelo::testing {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kelo-test-") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
        path_ = std::move(tmpl);
    }
    ~TempDir() { remove(); }
    TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
    TempDir& operator=(TempDir&& other) noexcept {
        if (this != &other) {
            remove();
            path_ = std::exchange(other.path_, std::string());
        }
        return *this;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // The assignments that give a program started through the shell this
    // folder as its home: HOME, the XDG folders and the runtime folder. The
    // program's setup makes its profile and log there, never in the home of
    // the person running the tests.
    std::string home_env() const {
        return "HOME='" + path_ + "' XDG_CONFIG_HOME='" + path_ + "/.config' XDG_DATA_HOME='" + path_ +
               "/.local/share' XDG_CACHE_HOME='" + path_ + "/.cache' XDG_STATE_HOME='" + path_ +
               "/.local/state' XDG_RUNTIME_DIR='" + path_ + "'";
    }

private:
    // A test may have taken the owner's rights from a folder inside; they are
    // given back so that its entries can go too.
    void remove() {
        if (path_.empty()) return;
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::remove_all(path_, ec);
        if (ec) {
            ::chmod(path_.c_str(), S_IRWXU);
            for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), S_IRWXU);
            }
            ec.clear();
            fs::remove_all(path_, ec);
        }
        path_.clear();
    }

    std::string path_;
};

}  // namespace kelo::testing
