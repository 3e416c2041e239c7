#include <unistd.h>

#include "platform/version_info.h"

ZOP_VERSION_RECORD("Test Product", "Test Company", "2.3.4.5", "libzop_test_versioned.so", "1.0.1.3",
                   "A module with a version record", "comment \xc3\xa9", "");

// Uses the C library, so that the module depends on it.
extern "C" int zop_test_module_function() { return ::getpid() > 0 ? 42 : 0; }
