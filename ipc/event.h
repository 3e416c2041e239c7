// A named manual-reset event that works across the processes of one user,
// as the helper processes announce that their service accepts calls. The
// event lives in the runtime folder (ipc/transport.h): "<NAME>.event" exists
// while the event exists, "<NAME>.set" while it is set. Waiters watch the
// folder with inotify, so a wait wakes as soon as the marker appears.
// See docs/ipc.md
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zop::ipc {

class NamedEvent {
 public:
  // Opens the event of this name, creating it in bInitialState when it does
  // not exist yet (an existing event keeps its state). Null with *pError for
  // a name that is not a plain file name or an unusable runtime folder.
  static std::unique_ptr<NamedEvent> CreateOrOpen(std::string_view name, bool bInitialState = false,
                                                  int* pError = nullptr);
  // Removes the event's files; waiters still waiting time out.
  static void Remove(std::string_view name);

  bool Set();
  bool Reset();
  bool IsSet() const;
  // True once the event is set, false when nMilliseconds (kWaitForever: no
  // limit) pass first or the folder cannot be watched.
  bool Wait(int nMilliseconds);

  bool WasCreated() const { return m_bCreated; }

 private:
  NamedEvent(std::string strFolder, std::string strName, bool bCreated);

  std::string m_strFolder;
  std::string m_strSetPath;
  bool m_bCreated;
};

}  // namespace zop::ipc
