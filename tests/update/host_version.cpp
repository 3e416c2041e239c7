// The test program plays the host: its version record is what the update run
// sends as the host's version, written the way some hosts write it.
#include "platform/version_info.h"

ZOP_VERSION_RECORD("Update test host", "Norvane", "10, 0, 5, 1", "update_tests", "10, 0, 5, 1",
                   "Host stand-in for the update tests", "", "");
