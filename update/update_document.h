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
  bool bUpdated = false;                         // selected in the current run; never read from the document
};

// The offered tools library, element "RevividAzado".
struct RevividAzadoUpdateInfo {
  std::optional<std::u16string> Version;  // "Version"
  std::optional<std::u16string> URL;      // "Download"
};

// The root, element "VOzereZuvaderaUpdate".
struct ZopstersUpdate {
  // Absent when the document has no "Zopsters" element; an empty element
  // gives an empty list.
  std::optional<std::vector<ZopsterUpdateInfo>> ZopsterItems;
  std::optional<RevividAzadoUpdateInfo> RevividAzadoItem;
};

// Nothing when the text is not well-formed XML or its root is not
// "VOzereZuvaderaUpdate" in no namespace. An element that repeats a field
// overrides the earlier one; a repeated "Zopsters" adds its entries.
std::optional<ZopstersUpdate> ParseUpdateDocument(std::u16string_view text);

}  // namespace zop::update
