// The zopster manager as the plug-in boundary sees it: the module object owns
// exactly one, and the plug-in object forwards the host's requests to it.
// See docs/architecture.md
#pragma once

#include <memory>
#include <string>

namespace zop {

class IZopstersManager {
 public:
  virtual ~IZopstersManager() = default;

  // Records (bLoad false) or loads (bLoad true) the zopster whose source is at
  // strPath. strZopsterID is the identifier's text form. False when the
  // zopster was not accepted.
  virtual bool LoadZopster(const std::u16string& strZopsterID, const std::u16string& strPath,
                           const std::u16string& strVersion, bool bLoad) = 0;
  // Starts the load scan on a thread of the manager's and returns at once.
  virtual bool LoadZopsters() = 0;
  // Starts an update run on a thread of the manager's and returns at once.
  virtual bool CheckForUpdate() = 0;
};

// Creates the manager; called once by the module object while the module
// loads (plugin/module_main.cpp). Must not throw.
std::unique_ptr<IZopstersManager> CreateZopstersManager();

}  // namespace zop
