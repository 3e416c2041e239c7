// `zophost update`: runs the plug-in's update check, waits for that run to
// end and shows what it changed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zophost/session.h"

namespace zop::zophost {

// What an update run can change, as the host can see it.
struct UpdateState {
  struct ZopsterFile {
    std::string strVersion;  // empty when unknown
    uintmax_t nSize = 0;
    int64_t nModified = 0;
  };
  std::map<std::string, ZopsterFile> zopsters;  // source file name -> file
  std::string strTools;                         // tools library version, empty when absent
  std::string strToolsWaiting;                  // a newer one waiting for the next scan
  size_t nUnsupported = 0, nUrlParsers = 0;     // values in the two site lists
};

// The state on disk and in the registry store; versions of loaded zopsters
// come from the plug-in, others from a plain source's GetVersion.
UpdateState SnapshotUpdateState(const std::string& strPluginDir, const std::vector<ZopsterView>& loaded);

// The changes between two states as lines to print; empty when nothing changed.
std::vector<std::string> DescribeUpdate(const UpdateState& before, const UpdateState& after);

// The update trace lines that report a failure, from a trace text.
std::vector<std::string> UpdateFailures(const std::string& strTrace);

// The command: exit status 0 when the run ended, else a failure status.
int RunUpdate(Session& session);

}  // namespace zop::zophost
