// Showing a file in the file manager: the desktop's FileManager1 D-Bus
// service with the file selected, else the folder opened with xdg-open.
#pragma once

#include <string>
#include <vector>

namespace bellwick::x11 {

// "file://" and the absolute path, every byte but unreserved ones and "/"
// percent-encoded.
std::string file_uri(const std::string& path);

// The two programs to try, in order, each as its argument vector.
std::vector<std::vector<std::string>> reveal_commands(const std::string& path);

// Runs them on a short-lived thread of its own, without a shell; the
// caller does not wait.
void reveal_in_file_manager(const std::string& path);

}  // namespace bellwick::x11
