// The program's entry: everything happens in run.
#include <string>
#include <vector>

#include "lib/lib.h"

#if KELO_HAVE_GTK
#include "host/gtk/gtk_backend.h"
#else
#include "host/headless/headless.h"
#endif

int main(int argc, char** argv) {
    // The arguments are copied into owned strings first; the GTK build also passes the raw argc
    // and argv to its backend.
    std::vector<std::string> args(argv, argv + argc);
#if KELO_HAVE_GTK
    kelo::app::run(kelo::host::make_gtk_backend(argc, argv), std::move(args));
#else
    kelo::app::run(std::make_unique<kelo::host::HeadlessBackend>(), std::move(args));
#endif
}
