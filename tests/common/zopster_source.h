// The C# source of a test zopster with the whole contract, for tests that
// write zopsters on the fly.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace zop::testing {

// A zopster with the whole contract. Members named in `omit` are left out;
// `extra` is added to the class body (replacements for omitted members,
// constructors, more methods).
inline std::string ZopsterSource(std::string_view className, std::string_view id, std::string_view extra = {},
                                 std::initializer_list<std::string_view> omit = {}) {
  const std::string cls(className);
  const std::pair<const char*, std::string> members[] = {
      {"GetZopsterID", "public string GetZopsterID() { return \"" + std::string(id) + "\"; }"},
      {"GetName", "public string GetName() { return \"Name of " + cls + "\"; }"},
      {"GetVersion", "public string GetVersion() { return \"1.0\"; }"},
      {"GetRegEx", "public string GetRegEx() { return \"" + cls + "\"; }"},
      {"GetTOSLink", "public string GetTOSLink() { return \"\"; }"},
      {"GetHomepage", "public string GetHomepage() { return \"http://" + cls + ".example/\"; }"},
      {"GetPremiumPage", "public string GetPremiumPage() { return \"\"; }"},
      {"IsUseCompatibleView", "public bool IsUseCompatibleView() { return false; }"},
      {"GetMaxConcurrentFreeDownloads", "public int GetMaxConcurrentFreeDownloads() { return 1; }"},
      {"GetMaxConcurrentPremiumDownloads", "public int GetMaxConcurrentPremiumDownloads() { return 2; }"},
      {"GetPremiumType", "public int GetPremiumType() { return 0; }"},
      {"GetIconBuffer", "public string GetIconBuffer() { return \"\"; }"},
      {"GetIconURL", "public string GetIconURL() { return \"\"; }"},
      {"IsRelevant", "public bool IsRelevant(string URL, object a, object b) { return true; }"},
  };
  std::string text = "using System;\nnamespace ZopsterNamespace\n{\n    public class " + cls + "\n    {\n";
  for (const auto& [name, code] : members) {
    bool omitted = false;
    for (std::string_view o : omit) omitted |= o == name;
    if (!omitted) text += "        " + code + "\n";
  }
  text += std::string(extra) + "\n    }\n}\n";
  return text;
}

}  // namespace zop::testing
