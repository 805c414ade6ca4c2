// kelo-invoke NAME 'JSON': runs one command through the real dispatcher on the
// headless host and prints the result (stdout) or the rejection (stderr, exit 1).
#include "lib/lib.h"

int main(int argc, char** argv) { return kelo::app::invoke_main(argc, argv); }
