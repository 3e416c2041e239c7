// `zophost update`: runs the plug-in's update check, waits for that run to
// end and shows what it changed.
#pragma once

#include "zophost/session.h"

namespace zop::zophost {

// The command: exit status 0 when the run ended, else a failure status.
int RunUpdate(Session& session);

}  // namespace zop::zophost
