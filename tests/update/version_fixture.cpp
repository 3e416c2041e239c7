// A module with a version record, standing in for the plug-in module (and,
// copied, for a tools library) in the update tests.
#include "platform/version_info.h"

ZOP_VERSION_RECORD("Update fixture", "Norvane", "1.0.1.3", "update_version_fixture.so", "1.0.1.3",
                   "Version record for the update tests", "", "");
