// A runtime folder of the test's own for sockets and events: a private
// temporary folder named in ZOP_IPC_DIR while it lives.
#pragma once

#include <stdlib.h>

#include <string>

#include "tests/platform/temp_folder.h"

namespace zop::test {

class IpcFolder {
 public:
  IpcFolder() { ::setenv("ZOP_IPC_DIR", m_folder.path().c_str(), 1); }
  const std::string& Path() const { return m_folder.path(); }

 private:
  zop::testing::TempFolder m_folder;
};

}  // namespace zop::test
