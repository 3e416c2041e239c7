/*
 * Gathers premium credentials for a zopster from the settings, the environment, a per-zopster
 * accounts file and a prompt without echo. The constructor builds one common user and password
 * pair and a map from lower-cased section names to credentials. For() uses the common user if
 * there is one, else a section that NamesZopster matches. It fills a missing password from answers
 * already typed this run, asking through AskHidden under m_lock. The cache is mutable, so a const
 * Accounts can still record answers.
 */
#include "zophost/accounts.h"

#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "zophost/run_guard.h"
#include "zophost/terminal.h"

namespace zop::zophost {
namespace {

// Strips spaces, tabs, CR and LF from both ends; an all-blank line becomes empty, so "  user = a
// \r" gives "user = a".
std::string Trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string Lower(std::string s) {
  // Goes through unsigned char so bytes above 127 never reach tolower as negative values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

const char* Env(const char* pName) {
  const char* p = std::getenv(pName);
  // A variable that is set but empty counts as unset, so ZOPHOST_USER= overrides nothing.
  return p != nullptr && *p != 0 ? p : nullptr;
}

}  // namespace

std::string AccountsPath() {
  const char* pConfig = Env("XDG_CONFIG_HOME");
  const char* pHome = Env("HOME");
  // With HOME=/home/a and no XDG_CONFIG_HOME this gives /home/a/.config/zophost/accounts.
  return (pConfig != nullptr ? std::string(pConfig) : std::string(pHome != nullptr ? pHome : "/tmp") + "/.config") +
         "/zophost/accounts";
}

Accounts::Accounts(const Settings& settings) {
  m_common = {settings.strUser, settings.strPassword};
  // The environment only fills fields the settings left empty, so the settings win.
  if (const char* p = Env("ZOPHOST_USER"); p != nullptr && m_common.strUser.empty()) m_common.strUser = p;
  if (const char* p = Env("ZOPHOST_PASSWORD"); p != nullptr && m_common.strPassword.empty()) m_common.strPassword = p;
  const std::string strPath = AccountsPath();
  struct stat st {};
  // A file that is missing or cannot be stat'ed leaves only the common credentials, without a
  // message.
  if (::stat(strPath.c_str(), &st) != 0) return;
  // 077 masks the group and other bits; mode 0640 refuses the whole file.
  if ((st.st_mode & 077) != 0) {
    std::fprintf(stderr, "zophost: ignoring %s: other users may read it (chmod 600 %s)\n", strPath.c_str(),
                 strPath.c_str());
    return;
  }
  std::ifstream in(strPath);
  std::string line, strSection;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      // Lower-casing makes [DemoSite] and [demosite] fill the same entry.
      strSection = Lower(Trim(line.substr(1, line.size() - 2)));
      continue;
    }
    const auto eq = line.find('=');
    // Lines without '=' or before the first header are skipped; keys match case-sensitively, and a
    // repeated key overwrites.
    if (eq == std::string::npos || strSection.empty()) continue;
    const std::string k = Trim(line.substr(0, eq)), v = Trim(line.substr(eq + 1));
    if (k == "user")
      m_byZopster[strSection].strUser = v;
    else if (k == "password")
      m_byZopster[strSection].strPassword = v;
  }
}

std::optional<Credentials> Accounts::For(const ZopsterView& z) const {
  Credentials c = m_common;
  if (c.strUser.empty()) {
    // Sections are tried in map order and a later match overwrites an earlier one, so the last
    // matching section wins.
    for (const auto& [section, account] : m_byZopster) {
      if (NamesZopster(z, section)) c = account;
    }
  }
  if (c.strUser.empty()) return std::nullopt;
  if (c.strPassword.empty()) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Keyed by zopster name and user, so each pair is asked once per run; an empty answer is asked
    // again.
    std::string& strAsked = m_asked[Lower(z.strName) + "\n" + c.strUser];
    if (strAsked.empty() && IsTerminal(stdin)) {
      std::lock_guard<std::mutex> output(OutputLock());
      strAsked = AskHidden("password for " + Printable(c.strUser) + " at " + Printable(z.strName) + ": ");
    }
    // Without a terminal the credentials come back with an empty password.
    c.strPassword = strAsked;
  }
  return c;
}

std::string AskHidden(const std::string& strPrompt) {
  std::fprintf(stderr, "%s", strPrompt.c_str());
  std::fflush(stderr);
  termios before{};
  // tcgetattr fails when stdin is not a terminal; the line is then read with echo untouched.
  const bool bTerminal = ::tcgetattr(STDIN_FILENO, &before) == 0;
  if (bTerminal) {
    termios quiet = before;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    SetTerminalToRestore(&before);  // Ctrl-C at the prompt gives the echo back
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  char sz[512] = {};
  // At most 511 bytes are read; the rest of a longer line stays in stdin.
  const bool bRead = std::fgets(sz, sizeof sz, stdin) != nullptr;
  if (bTerminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
    SetTerminalToRestore(nullptr);
  }
  // Ends the prompt line, since the user's Enter was not echoed.
  std::fprintf(stderr, "\n");
  std::string s = bRead ? sz : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace zop::zophost
