// Read by the leak checker when the tests are built with it: see lsan.supp
// (the same rule, for the C program, which this file does not reach).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
