// libFuzzer entry: arbitrary bytes as the update server's answer. The body
// is decoded as the web client decodes it, read as the update document, and
// every version text found goes through the version parser; the names taken
// from it go through the checks that keep files in their folder.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "update/update_document.h"
#include "update/update_run.h"
#include "update/version_number.h"
#include "update/web_client.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "update_fuzz: %s\n", what);
    std::abort();
  }
}

void CheckVersion(const std::optional<std::u16string>& text) {
  if (!text) return;
  const std::optional<int> self = zop::update::CompareVersions(*text, *text);
  Check(self.has_value() == zop::update::IsVersionText(*text), "version check disagrees with the comparison");
  Check(!self || *self == 0, "version unequal to itself");
  if (const auto c = zop::update::CompareVersions(*text, u"1.0.0.9")) {
    const auto r = zop::update::CompareVersions(u"1.0.0.9", *text);
    Check(r && (*c > 0) == (*r < 0) && (*c == 0) == (*r == 0), "comparison not antisymmetric");
  }
}

void CheckNames(const zop::update::ZopsterUpdateInfo& item) {
  if (item.URL) {
    if (const auto name = zop::update::LocalFileName(*item.URL)) {
      Check(!name->empty() && *name != "." && *name != ".." && name->find('/') == std::string::npos,
            "download name leaves the folder");
    }
  }
  if (item.SourceFileName && zop::update::IsPlainFileName(*item.SourceFileName)) {
    Check(item.SourceFileName->find(u'/') == std::u16string::npos, "source name with a separator");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte picks the charset the response names.
  static const char* const kTypes[] = {"text/xml", "text/xml; charset=utf-8", "text/xml; charset=iso-8859-1",
                                       "text/xml; charset=utf-16"};
  const char* type = size > 0 ? kTypes[data[0] % 4] : kTypes[0];
  const std::u16string text = zop::update::DecodeBody(bytes, type);
  CheckVersion(text);
  const auto document = zop::update::ParseUpdateDocument(text);
  if (!document) return 0;
  if (document->RevividAzadoItem) CheckVersion(document->RevividAzadoItem->Version);
  if (document->ZopsterItems) {
    for (const auto& item : *document->ZopsterItems) {
      CheckVersion(item.Version);
      CheckNames(item);
      Check(!item.bUpdated, "entry marked by the reader");
    }
  }
  return 0;
}
