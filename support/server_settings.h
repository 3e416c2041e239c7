// Base addresses of the maker's three servers: update, secure download and
// report. They are deployment settings, read from the current user's registry
// at every use (so an administrator's change takes effect at the next
// request) and fall back to built-in defaults when a value is absent or empty.
// A base has no trailing "/": callers append paths that start with one.
#pragma once

#include <string>

namespace zop {

enum class Server { Update, Secure, Report };

// Key under HKEY_CURRENT_USER holding the string values "UpdateServer",
// "SecureServer" and "ReportServer".
inline constexpr char16_t kServerSettingsKey[] = u"Software\\Norvane\\Zopdesk\\Zopsters";

std::u16string ServerBase(Server server);
// The address handed to the host with every report.
std::u16string ReportServerUrl();

}  // namespace zop
