// Premium accounts without putting a password on the command line: the
// accounts file $XDG_CONFIG_HOME/zophost/accounts (refused when other users
// may read it), ZOPHOST_USER / ZOPHOST_PASSWORD, or a prompt without echo.
//
// The accounts file has one section per zopster (its name, identifier or
// file name without extension), e.g.
//
//   [DemoSite]
//   user = demo
//   password = demo
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "zophost/download.h"
#include "zophost/session.h"

namespace zop::zophost {

std::string AccountsPath();

class Accounts {
 public:
  // Reads the accounts file; a file others may read is refused with a warning.
  explicit Accounts(const Settings& settings);
  // The user given for every zopster (command line, environment, settings
  // file) else the file's entry for this zopster; a missing password is
  // asked for on a terminal.
  std::optional<Credentials> For(const ZopsterView& zopster) const;
  // True when a user is given for every zopster (premium for all links).
  bool HasCommonUser() const { return !m_common.strUser.empty(); }

 private:
  Credentials m_common;
  std::map<std::string, Credentials> m_byZopster;  // section name in lower case
  mutable std::mutex m_lock;
  mutable std::map<std::string, std::string> m_asked;  // passwords typed in this run
};

// Reads a line from the terminal without echoing it.
std::string AskHidden(const std::string& strPrompt);

}  // namespace zop::zophost
