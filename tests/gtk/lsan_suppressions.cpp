// The leak checker of the sanitized build reads this at exit: fontconfig,
// under GTK+, fills caches once per process and never frees them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
