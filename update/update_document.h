// The update server's answer: which zopsters and which tools library are
// current. Read with the rules of a plain XML-to-record mapping: element
// names are case-sensitive and in no namespace, children come in any order,
// unknown elements and attributes are ignored, a missing element leaves its
// field absent, text is taken as it stands (not trimmed).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zop::update {

// One offered zopster, element "Zopster".
struct ZopsterUpdateInfo {
  std::optional<std::u16string> ZopsterID;       // "ID"
  std::optional<std::u16string> Name;            // "Name"
  std::optional<std::u16string> SourceFileName;  // "SourceFileName"
  std::optional<std::u16string> Version;         // "Version"
  std::optional<std::u16string> URL;             // "Download"
  std::optional<std::u16string> Sha256;          // "Sha256": hex digest of the downloaded file (optional)
  bool bUpdated = false;                         // selected in the current run; never read from the document
};

// The offered tools library, element "RevividAzado".
struct RevividAzadoUpdateInfo {
  std::optional<std::u16string> Version;  // "Version"
  std::optional<std::u16string> URL;      // "Download"
  std::optional<std::u16string> Sha256;   // "Sha256" (optional)
};

// The root, element "VOzereZuvaderaUpdate".
struct ZopstersUpdate {
  // Absent when the document has no "Zopsters" element; an empty element
  // gives an empty list.
  std::optional<std::vector<ZopsterUpdateInfo>> ZopsterItems;
  std::optional<RevividAzadoUpdateInfo> RevividAzadoItem;
  // Optional elements of a signed feed: "Serial" (a decimal number that
  // grows with every document the server signs), "Expires" (an ISO 8601 UTC
  // time, "2027-01-31T12:00:00Z"), and "Mshtml" with a "Sha256" child (the
  // digest of the interop archive).
  std::optional<std::u16string> Serial;
  std::optional<std::u16string> Expires;
  std::optional<std::u16string> InteropSha256;
};

// Nothing when the text is not well-formed XML or its root is not
// "VOzereZuvaderaUpdate" in no namespace. An element that repeats a field
// overrides the earlier one; a repeated "Zopsters" adds its entries.
std::optional<ZopstersUpdate> ParseUpdateDocument(std::u16string_view text);

}  // namespace zop::update
