// Reports the ThreadSanitizer build of the tests leaves out, compiled into each test binary of
// that build (kuvo_package), so that ctest, or a binary run by hand, reads them alike.
//
// libmongoc and libbson come from Debian, built without ThreadSanitizer. The clients of a pool
// share the topology's description through reference counts kept with atomic instructions inside
// those libraries, which the sanitizer does not see: the thread that drops the last reference
// frees the description, and that free is taken for a race with the reads the other clients
// made while they held theirs.
//
// libdate-tz, from Debian too, reads the time zone database once, into function-local statics:
// a thread that finds one made takes the quick way past its guard, an atomic load inside the
// library, and its reads are taken for a race with the thread that made it (the first log lines
// written by many threads at once).
extern "C" const char* __tsan_default_suppressions() {
  return "race:libbson-1.0.so\n"
         "race:libmongoc-1.0.so\n"
         "race:libdate-tz.so\n";
}
