// What a run leaves behind and how it ends, whatever ends it.
//
// Per-run folder: every temporary file of a run (the test host's sandbox,
// the plug-in's local service folder, a solo plug-in folder, captcha copies)
// lives under one folder "run-<pid>" in the user's runtime folder
// ($XDG_RUNTIME_DIR/zophost; without it $TMPDIR/zophost-<uid>, else
// /tmp/zophost-<uid>). It is removed on a normal exit, on exit() from
// anywhere, and on SIGINT, SIGTERM, SIGHUP and SIGQUIT; folders of runs that
// died otherwise (SIGKILL, a crash) are removed by the next run, which sees
// that their process is gone.
//
// Zopster calls: each call into a zopster is announced with a ZopsterCall.
// A watchdog thread ends the run (status kExitZopsterHung) when a call with
// a deadline does not return in time; an exit() while a call is running, one
// zophost did not decide on, is reported as ended from inside that zopster
// (status kExitEndedInside) instead of passing the zopster's status on.
#pragma once

#include <termios.h>

#include <string>

namespace zop::zophost {

// Creates the run folder, removes stale ones, points TMPDIR and ZOP_IPC_DIR
// into it and installs the signal handling; false with a message.
bool StartRun(std::string& strError);
const std::string& RunFolder();
// The runtime folder holding the run folders.
std::string RunFolderBase();
// Removes the run folder (idempotent).
void RemoveRunFolder();

// To be called once the plug-in is loaded: its exit handlers then run after
// the check for an exit from inside a zopster.
void WatchExits();
// zophost returns from main: the exit that follows is its own.
void MarkOwnExit();
// zophost itself decided to end the process with this status.
[[noreturn]] void EndRun(int nStatus);

// While a prompt has echo turned off: the terminal mode to put back if the
// run ends meanwhile (null: nothing to put back).
void SetTerminalToRestore(const termios* pMode);

class ZopsterCall {
 public:
  // nSeconds 0: no deadline (a download's own time-out covers it).
  ZopsterCall(const std::string& strZopster, const std::string& strFunction, int nSeconds);
  ~ZopsterCall();
  ZopsterCall(const ZopsterCall&) = delete;
  ZopsterCall& operator=(const ZopsterCall&) = delete;

 private:
  int m_nSlot;
};

}  // namespace zop::zophost
