// The thread sanitizer's settings for these tests; the sanitizer runtime
// looks them up dynamically, so they are exported. Thread leaks are not
// reported: the plug-in's service lives until the process ends, and the
// connection threads it has not joined yet (it joins finished ones at its
// next accept) are still there at exit. tsan.supp says why its races are
// suppressed.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "report_thread_leaks=0:suppressions=" ZOP_OOP_SOURCE_DIR "/tsan.supp";
}
