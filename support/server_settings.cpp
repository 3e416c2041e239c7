/*
 * Resolves each server's base address from the current user's settings key, using a fixed value
 * name and a built-in default for each server, and builds the report address on top of the report
 * base.
 */
#include "support/server_settings.h"

#include "support/registry_edit.h"
#include "zop/types.h"

namespace zop {
namespace {

struct ServerSetting {
  const char16_t* pValueName;
  const char16_t* pDefault;
};

ServerSetting SettingOf(Server server) {
  switch (server) {
    case Server::Update:
      return {u"UpdateServer", u"http://update.zopdesk.example"};
    case Server::Secure:
      return {u"SecureServer", u"https://secure.zopdesk.example"};
    case Server::Report:
      break;
  }
  // Report, and any value outside the enum, fall through to the report setting.
  return {u"ReportServer", u"http://report.zopdesk.example"};
}

}  // namespace

std::u16string ServerBase(Server server) {
  const ServerSetting setting = SettingOf(server);
  std::u16string strBase;
  try {
    HKEY hRoot = HKEY_CURRENT_USER;
    CRegistryEdit registry;
    if (!registry.ReadString(&hRoot, kServerSettingsKey, setting.pValueName, strBase)) strBase.clear();
    // A configured "http://host/" must not turn "/dr/report.aspx" into "//dr".
    while (!strBase.empty() && strBase.back() == u'/') strBase.pop_back();
    if (strBase.empty()) strBase = setting.pDefault;
  } catch (...) {
    strBase = setting.pDefault;
  }
  return strBase;
}

std::u16string ReportServerUrl() { return ServerBase(Server::Report) + u"/dr/report.aspx"; }

}  // namespace zop
