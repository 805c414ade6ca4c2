// agent_glob: the paths below a folder whose names match a glob.
#include <string>

#include "agent_tools/agent_commands.h"
#include "agent_tools/glob.h"
#include "agent_tools/glob_files.h"
#include "agent_tools/walk.h"
#include "file_ops/file_frame.h"
#include "support/utf8.h"

namespace kelo::agent {

namespace {

// The search state: the compiled glob, the walk and what is left of the budget.
struct GlobSearch {
    const glob::Matcher& matcher;
    walk::Walker walker;
    std::size_t budget;
};

// The next matching entry's path, or false when the walk is over or the budget spent.
bool next_glob_match(GlobSearch& search, std::string& out) {
    if (search.budget == 0) return false;
    --search.budget;
    for (;;) {
        const auto step = search.walker.next();
        if (step == walk::Walker::Step::End) return false;
        if (step == walk::Walker::Step::Error) continue;
        if (!search.matcher.matches(search.walker.name())) continue;
        const std::string& path = search.walker.path();
        out = utf8::is_valid(path) ? path : utf8::to_valid_lossy(path);
        return true;
    }
}

}  // namespace

Result<std::string> glob_files(const std::string& pattern, const std::string& path) {
    auto matcher = glob::compile(pattern);
    if (!matcher) return err("Invalid pattern: " + matcher.error());
    GlobSearch search{*matcher, walk::Walker(path, walk::Options{kGlobMaxDepth}), kSearchMaxResults};
    std::string result, one;
    while (next_glob_match(search, one)) {
        if (!result.empty()) result.push_back('\n');
        result += one;
    }
    return result;
}

Result<Value> agent_glob(const std::string& pattern, const std::string& path) {
    if (auto st = file_ops::check_path(path); !st) return std::move(st).take_error();
    return text_answer(run_tool_job([pattern, path] { return glob_files(pattern, path); }));
}

}  // namespace kelo::agent
