// Running zophost as a user does, through the shell: its exit status and
// everything it printed (standard output and errors together).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace zop::zophosttest {

struct RunResult {
  int nExit = -1;
  std::string strOutput;
};

// A shell word that stands for s as it is.
inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command line with no input; errors are captured with the output.
inline RunResult RunCommand(const std::string& strCommand) {
  RunResult run;
  std::FILE* p = ::popen((strCommand + " 2>&1 </dev/null").c_str(), "r");
  if (p == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) run.strOutput.append(buffer, n);
  const int status = ::pclose(p);
  run.nExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace zop::zophosttest
