#include "update/update_document.h"

#include <pugixml.hpp>

#include <cstring>

#include "platform/text.h"

namespace zop::update {
namespace {

// The default namespace in force at an element: the nearest "xmlns"
// attribute on it or an ancestor.
bool InNoNamespace(const pugi::xml_node& element) {
  for (pugi::xml_node n = element; n.type() == pugi::node_element; n = n.parent()) {
    if (const pugi::xml_attribute xmlns = n.attribute("xmlns")) return xmlns.value()[0] == '\0';
  }
  return true;
}

// A prefixed name is always in some namespace, so it never matches.
bool Is(const pugi::xml_node& element, const char* name) {
  return element.type() == pugi::node_element && std::strcmp(element.name(), name) == 0 && InNoNamespace(element);
}

// The element's character data as it stands: text and CDATA sections joined,
// child elements, comments and processing instructions passed over.
std::u16string TextOf(const pugi::xml_node& element) {
  std::string text;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return platform::FromUtf8(text);
}

ZopsterUpdateInfo ReadZopster(const pugi::xml_node& element) {
  ZopsterUpdateInfo info;
  const std::pair<const char*, std::optional<std::u16string>*> fields[] = {
      {"ID", &info.ZopsterID},    {"Name", &info.Name},    {"SourceFileName", &info.SourceFileName},
      {"Version", &info.Version}, {"Download", &info.URL}, {"Sha256", &info.Sha256}};
  for (const pugi::xml_node& child : element.children()) {
    for (const auto& [name, field] : fields) {
      if (Is(child, name)) *field = TextOf(child);
    }
  }
  return info;
}

RevividAzadoUpdateInfo ReadTools(const pugi::xml_node& element) {
  RevividAzadoUpdateInfo info;
  for (const pugi::xml_node& child : element.children()) {
    if (Is(child, "Version")) info.Version = TextOf(child);
    if (Is(child, "Download")) info.URL = TextOf(child);
    if (Is(child, "Sha256")) info.Sha256 = TextOf(child);
  }
  return info;
}

}  // namespace

std::optional<ZopstersUpdate> ParseUpdateDocument(std::u16string_view text) {
  const std::string utf8 = platform::ToUtf8(text);
  pugi::xml_document document;
  // White-space-only text is kept: a field holding only blanks is not empty.
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata;
  if (!document.load_buffer(utf8.data(), utf8.size(), options, pugi::encoding_utf8)) return std::nullopt;
  const pugi::xml_node root = document.document_element();
  if (!Is(root, "VOzereZuvaderaUpdate")) return std::nullopt;

  ZopstersUpdate update;
  for (const pugi::xml_node& child : root.children()) {
    if (Is(child, "Zopsters")) {
      if (!update.ZopsterItems) update.ZopsterItems.emplace();
      for (const pugi::xml_node& item : child.children()) {
        if (Is(item, "Zopster")) update.ZopsterItems->push_back(ReadZopster(item));
      }
    } else if (Is(child, "RevividAzado")) {
      update.RevividAzadoItem = ReadTools(child);
    } else if (Is(child, "Serial")) {
      update.Serial = TextOf(child);
    } else if (Is(child, "Expires")) {
      update.Expires = TextOf(child);
    } else if (Is(child, "Mshtml")) {
      for (const pugi::xml_node& field : child.children()) {
        if (Is(field, "Sha256")) update.InteropSha256 = TextOf(field);
      }
    }
  }
  return update;
}

}  // namespace zop::update
