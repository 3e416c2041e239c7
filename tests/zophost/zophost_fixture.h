// What the zophost tests share: the demo site on a free port, and a home of
// its own per case (registry store, config, data, state, runtime and
// temporary folders) in which zophost runs as a user would run it.
#pragma once

#include "tests/zophost/command_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zophost_test {

namespace fs = std::filesystem;

constexpr int kDemoSize = 300000;

// The demo site on a free port, stopped by its process id at the end.
class DemoSite {
 public:
  explicit DemoSite(std::vector<std::string> flags) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      std::vector<std::string> args{ZOPDEMO_SITE_BIN,         "--wait", "1", "--rate", "0", "--size",
                                    std::to_string(kDemoSize)};
      args.insert(args.end(), flags.begin(), flags.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(::fdopen(fds[0], "r"), std::fclose);
    if (std::fscanf(out.get(), "PORT %d", &m_nPort) != 1) m_nPort = 0;
  }
  ~DemoSite() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  DemoSite(const DemoSite&) = delete;
  DemoSite& operator=(const DemoSite&) = delete;
  std::string Root() const { return "http://127.0.0.1:" + std::to_string(m_nPort) + "/"; }
  int Port() const { return m_nPort; }

 private:
  pid_t m_pid = -1;
  int m_nPort = 0;
};

struct RunResult {
  int nExit = -1;  // 128 + N when ended by signal N without a status of its own
  pid_t pid = -1;
  std::string strOutput;
};

using zop::zophosttest::Quote;

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// zophost with a home of its own.
class Home {
 public:
  Home() {
    m_path =
        fs::temp_directory_path() / ("zophost-test-" + std::to_string(::getpid()) + "-" + std::to_string(++Serial()));
    fs::remove_all(m_path);
    for (const char* p : {"out", "tmp", "runtime"}) fs::create_directories(m_path / p);
    fs::permissions(m_path / "runtime", fs::perms::owner_all, fs::perm_options::replace);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' shadow memory needs more address space than the
    // zopster host's default limit leaves: no limit.
    const fs::path key = m_path / "registry" / "HKCU" / "Software" / "Norvane" / "Zopdesk" / "Zopsters";
    fs::create_directories(key);
    std::ofstream(key / ".values") << "# zop registry values 1\n\"ZopsterHostAddressSpaceMB\"\tREG_DWORD\tdword:00000000\n";
#endif
  }
  ~Home() {
    std::error_code ec;
    if (std::getenv("ZOP_KEEP_SANDBOX") == nullptr) fs::remove_all(m_path, ec);
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  fs::path Path() const { return m_path; }
  fs::path Out() const { return m_path / "out"; }
  fs::path Tmp() const { return m_path / "tmp"; }
  fs::path Runtime() const { return m_path / "runtime"; }
  fs::path State() const { return m_path / "state" / "zophost"; }
  fs::path Config() const { return m_path / "config" / "zophost"; }

  // zophost against the site, output into Out(). strShell runs first in the
  // same shell (ulimit, trap); onOutput sees the output as it grows and may
  // signal the process.
  RunResult Zophost(const DemoSite& site, const std::vector<std::string>& args, const std::string& strShell = "",
                    const std::function<void(const std::string&, pid_t)>& onOutput = {}) const {
    return Run(ZophostProgram(site, strShell), args, "", onOutput);
  }

  // The shell command line Zophost runs, for callers that run it themselves.
  std::string Command(const DemoSite& site, const std::vector<std::string>& args,
                      const std::string& strShell = "") const {
    return CommandLine(ZophostProgram(site, strShell), args, "");
  }

  // zophost run in the out folder, as an author runs it beside the sources.
  RunResult Author(const std::vector<std::string>& args) const {
    return Run(" exec " + std::string(ZOPHOST_BIN), args, "cd " + Quote(Out().string()) + " && ");
  }

 private:
  std::string ZophostProgram(const DemoSite& site, const std::string& strShell) const {
    return strShell + " ZOPDEMO_SITE=" + Quote(site.Root()) + " exec " + ZOPHOST_BIN + " --timeout 120 -o " +
           Quote(Out().string());
  }

  std::string CommandLine(const std::string& strProgram, const std::vector<std::string>& args,
                          const std::string& strPrefix) const {
    std::string cmd = strPrefix + "export ZOP_REGISTRY_DIR=" + Quote((m_path / "registry").string()) +
                      " XDG_CONFIG_HOME=" + Quote((m_path / "config").string()) +
                      " XDG_DATA_HOME=" + Quote((m_path / "data").string()) +
                      " XDG_STATE_HOME=" + Quote((m_path / "state").string()) +
                      " XDG_RUNTIME_DIR=" + Quote(Runtime().string()) + " TMPDIR=" + Quote(Tmp().string()) + ";" +
                      strProgram;
    for (const std::string& a : args) cmd += " " + Quote(a);
    return cmd;
  }

  RunResult Run(const std::string& strProgram, const std::vector<std::string>& args, const std::string& strPrefix = "",
                const std::function<void(const std::string&, pid_t)>& onOutput = {}) const {
    const std::string cmd = CommandLine(strProgram, args, strPrefix);
    RunResult run;
    int fds[2];
    if (::pipe(fds) != 0) return run;
    run.pid = ::fork();
    if (run.pid == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      const int nNull = ::open("/dev/null", O_RDONLY);
      ::dup2(nNull, 0);
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
      run.strOutput.append(buffer, static_cast<size_t>(n));
      if (onOutput) onOutput(run.strOutput, run.pid);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    run.nExit = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return run;
  }

  static int& Serial() {
    static int n = 0;
    return n;
  }
  fs::path m_path;
};

inline const std::string kSolver = std::string(ZOPDEMO_SITE_BIN) + " --solve";

// "{site}" in a text is replaced by the site's root URL.
inline std::string Expand(std::string s, const DemoSite& site) {
  for (auto at = s.find("{site}"); at != std::string::npos; at = s.find("{site}")) s.replace(at, 6, site.Root());
  return s;
}

}  // namespace zophost_test
