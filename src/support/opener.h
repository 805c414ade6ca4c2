// The desktop's opener: hands a URL, a file or a folder to the program the
// desktop has for it, or to a named program, and shows an item in the file
// manager. Requests are started and never waited for. One layer serves the
// agent tools and the shell's opener plug-in; tests install a recording fake.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/result.h"

namespace kelo::support {

struct OpenRequest {
    enum class Form {
        Default,      // the desktop's handler for the target's type or scheme
        Application,  // `program` started with `target` as its one argument
        Folder,       // the target shown as a folder in the file manager
    };
    Form form = Form::Default;
    std::string target;
    std::optional<std::string> program;  // Application form only
};

class Opener {
public:
    virtual ~Opener() = default;
    // Starts the request; fails with a text when it could not be started.
    virtual Status open(const OpenRequest& request) = 0;
    // Shows a folder in the file manager, or an item selected in its folder.
    // When no file manager answers on the session bus, the folder (or the
    // one holding the item) is opened with the desktop's handler instead.
    virtual Status show_items(const std::string& absolute_path) = 0;
    // The same through the file manager's D-Bus service only: fails when none
    // answers, so that the caller can choose its own fallback. A fake that
    // does not override it answers as its show_items does.
    virtual Status show_in_file_manager(const std::string& absolute_path);
};

// The process-wide opener: the desktop's, unless a test installed another.
Opener& opener();
// Installs a replacement (nullptr restores the desktop's); for tests.
void set_opener(std::shared_ptr<Opener> replacement);

}  // namespace kelo::support
