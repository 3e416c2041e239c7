// Sanitizer settings for a process that embeds the managed runtime: the
// runtime copies stack memory (redzones included) when a thread changes GC
// mode, keeps process-wide state it never frees, and synchronises managed
// memory in ways the thread sanitizer cannot see.
// The sanitizer runtimes look these up dynamically: they must be exported.
#define ZOP_EXPORTED __attribute__((visibility("default"), used))

extern "C" {
ZOP_EXPORTED const char* __asan_default_options() {
  return "detect_leaks=0:suppressions=" ZOP_TEST_SOURCE_DIR "/asan.supp";
}
ZOP_EXPORTED const char* __tsan_default_options() { return "suppressions=" ZOP_TEST_SOURCE_DIR "/tsan.supp"; }
}
