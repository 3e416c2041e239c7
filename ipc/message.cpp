/*
 * Builds, writes and reads the XML envelopes of the local service. The builders fill a Message's
 * action, body name and ordered name/value parameters. Serialize writes these by hand, with
 * escaping that lets texts survive a round trip. Parse reads them back through pugixml and refuses
 * any shape other than one envelope holding one body of text-only parameters. Numbers and booleans
 * are stored as text and parsed strictly when read.
 */
#include "ipc/message.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <pugixml.hpp>

#include "platform/text.h"

namespace zop::ipc {
namespace {

// Whether a byte must be written as an entity or a character reference:
// tabs and line feeds stay raw in element text; everything else below 0x20
// (carriage returns above all) becomes a reference, which no reader
// normalises.
bool NeedsEscape(unsigned char u, bool bAttribute) {
  // The three markup characters are escaped everywhere; escaping '>' as well keeps "]]>" out of
  // element text.
  if (u == '&' || u == '<' || u == '>') return true;
  // A quote only ends an attribute value, so element text keeps it raw.
  if (u == '"') return bAttribute;
  // For example, a carriage return (0x0D) is escaped everywhere, while a tab or line feed is
  // escaped only inside an attribute.
  return u < 0x20 && (bAttribute || (u != '\t' && u != '\n'));
}

void AppendEscapedByte(std::string& out, char c) {
  switch (c) {
    case '&':
      out += "&amp;";
      return;
    case '<':
      out += "&lt;";
      return;
    case '>':
      out += "&gt;";
      return;
    case '"':
      out += "&quot;";
      return;
    default: {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const auto u = static_cast<unsigned char>(c);
      out += "&#x";
      // Only bytes below 0x20 reach this branch, and they are written in hex without a leading
      // zero: 0x0D becomes "&#xD;" and 0x1B becomes "&#x1B;".
      if (u >= 0x10) out += kHex[u >> 4];
      out += kHex[u & 0xF];
      out += ';';
    }
  }
}

// Runs of bytes that need nothing are copied at once: most texts are plain.
void AppendEscaped(std::string& out, std::string_view text, bool bAttribute) {
  // from marks the start of the run not yet copied. Each escaped byte first flushes the run before
  // it, and the tail is flushed after the loop; "a<b" appends "a", then "&lt;", then "b".
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!NeedsEscape(static_cast<unsigned char>(text[i]), bAttribute)) continue;
    out.append(text, from, i - from);
    AppendEscapedByte(out, text[i]);
    from = i + 1;
  }
  out.append(text, from, text.size() - from);
}

// A NUL has no form in XML: it travels as U+FFFD.
std::string XmlUtf8(const std::u16string& text) {
  // Texts without a NUL, the usual case, are converted without a copy.
  if (text.find(u'\0') == std::u16string::npos) return platform::ToUtf8(text);
  std::u16string clean = text;
  std::replace(clean.begin(), clean.end(), u'\0', u'\uFFFD');
  return platform::ToUtf8(clean);
}

// Element and attribute names are the contracts' identifiers; anything else
// would make an envelope that no reader accepts.
bool IsName(std::string_view name) {
  // A name starts with a letter or '_' and continues with letters, digits, '_', '-' or '.'; the
  // empty name is refused.
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

// The empty text also counts as white space.
bool IsWhiteSpace(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

template <class T>
std::optional<T> Number(const std::optional<std::u16string>& text) {
  // At most 11 characters, the length of "-2147483648", so the text and its digits fit the 12-byte
  // buffer.
  if (!text || text->empty() || text->size() > 11) return std::nullopt;
  char digits[12];
  for (size_t i = 0; i < text->size(); ++i) {
    const char16_t c = (*text)[i];
    // A unit above 0x7F cannot be a digit and would not narrow to one char, so it is refused
    // before conversion.
    if (c > 0x7F) return std::nullopt;
    digits[i] = static_cast<char>(c);
  }
  T value{};
  const char* pEnd = digits + text->size();
  const auto [p, ec] = std::from_chars(digits, pEnd, value);
  // from_chars refuses '+', leading spaces and out-of-range values, and the end check refuses
  // trailing characters. So "42" gives 42, while "42 ", "+1", "4294967296", and "-1" for uint32_t
  // all give nullopt.
  if (ec != std::errc() || p != pEnd) return std::nullopt;
  return value;
}

}  // namespace

std::string ActionOf(std::string_view contract, std::string_view operation) {
  std::string action(kActionNamespace);
  action.append(contract).append("/").append(operation);
  return action;
}

Message Message::Request(std::string_view contract, std::string_view operation) {
  Message m;
  m.strAction = ActionOf(contract, operation);
  // A request's body element is named after the operation.
  m.strBody = operation;
  return m;
}

Message Message::ResponseTo(const Message& request) {
  Message m;
  // Both names gain "Response": an InvokeZopster request is answered with body
  // InvokeZopsterResponse and an action ending in InvokeZopsterResponse.
  m.strAction = request.strAction + "Response";
  m.strBody = request.strBody + "Response";
  return m;
}

Message Message::Fault(std::u16string_view reason) {
  Message m;
  m.strAction = std::string(kActionNamespace) + "Fault";
  m.strBody = "Fault";
  // The reason is the fault's only parameter and is always present, never nil.
  m.Text("Reason", std::u16string(reason));
  return m;
}

Message& Message::Text(std::string name, const char16_t* pText) {
  // A null pointer becomes a nil parameter, which is distinct from the empty text.
  return Text(std::move(name), pText ? std::optional<std::u16string>(pText) : std::nullopt);
}

Message& Message::Text(std::string name, std::optional<std::u16string> text) {
  // Parameters are appended in call order and duplicate names are kept; readers see only the first
  // of them.
  params.emplace_back(std::move(name), std::move(text));
  return *this;
}

Message& Message::UInt(std::string name, uint32_t n) {
  // Numbers travel in plain decimal, the form Number reads back.
  return Text(std::move(name), platform::FromUtf8(std::to_string(n)));
}

Message& Message::Int(std::string name, int32_t n) {
  return Text(std::move(name), platform::FromUtf8(std::to_string(n)));
}

Message& Message::Bool(std::string name, bool b) { return Text(std::move(name), b ? u"true" : u"false"); }

const std::optional<std::u16string>* Message::Find(std::string_view name) const {
  // A linear search that returns the first parameter with the name.
  for (const auto& [strName, value] : params) {
    if (strName == name) return &value;
  }
  return nullptr;
}

std::optional<std::u16string> Message::GetText(std::string_view name) const {
  const auto* p = Find(name);
  // Absent and nil both read as nullopt here; only Find tells them apart.
  return p != nullptr ? *p : std::nullopt;
}

std::optional<uint32_t> Message::GetUInt(std::string_view name) const { return Number<uint32_t>(GetText(name)); }

std::optional<int32_t> Message::GetInt(std::string_view name) const { return Number<int32_t>(GetText(name)); }

std::optional<bool> Message::GetBool(std::string_view name) const {
  const auto text = GetText(name);
  // Only the exact lower-case words count, so "True" or "1" reads as nullopt.
  if (text == u"true") return true;
  if (text == u"false") return false;
  return std::nullopt;
}

std::string Serialize(const Message& message) {
  std::string out;
  out.reserve(256);
  out += "<Envelope Action=\"";
  AppendEscaped(out, message.strAction, true);
  out += "\"><";
  // The body and parameter names are written as given; only the action and the texts go through
  // AppendEscaped.
  out += message.strBody;
  out += '>';
  for (const auto& [strName, value] : message.params) {
    out += '<';
    out += strName;
    if (!value) {
      // Parse turns this element back into nullopt.
      out += " nil=\"true\"/>";
      continue;
    }
    out += '>';
    // A present empty text writes an empty element without nil, which reads back as the empty
    // text.
    AppendEscaped(out, XmlUtf8(*value), false);
    out += "</";
    out += strName;
    out += '>';
  }
  out += "</";
  out += message.strBody;
  out += "></Envelope>";
  return out;
}

std::optional<Message> Parse(std::string_view xml) {
  pugi::xml_document document;
  // A parameter holding only white space keeps it; white space between
  // elements (a writer that indents) is dropped.
  const auto result = document.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                                           pugi::encoding_utf8);
  // Any pugixml parse error yields nullopt.
  if (!result) return std::nullopt;
  const pugi::xml_node envelope = document.document_element();
  const pugi::xml_attribute action = envelope.attribute("Action");
  // The root must be Envelope and carry an Action attribute, whose value is taken unchanged.
  if (std::string_view(envelope.name()) != "Envelope" || !action) return std::nullopt;
  const pugi::xml_node body = envelope.first_child();
  // The envelope must have exactly one child, an element with a valid name; any text or second
  // element beside the body refuses it.
  if (body.type() != pugi::node_element || body.next_sibling() || !IsName(body.name())) return std::nullopt;

  Message m;
  m.strAction = action.value();
  m.strBody = body.name();
  for (pugi::xml_node param = body.first_child(); param; param = param.next_sibling()) {
    // Under parse_ws_pcdata_single, white space survives only as an element's sole child, so this
    // skips a body that holds nothing but blanks.
    if (param.type() == pugi::node_pcdata && IsWhiteSpace(param.value())) continue;
    if (param.type() != pugi::node_element) return std::nullopt;
    const pugi::xml_node content = param.first_child();
    // A parameter may hold nothing, one text or one CDATA section; a child element or mixed
    // content refuses the whole envelope.
    const bool bText = content.type() == pugi::node_pcdata || content.type() == pugi::node_cdata;
    if (content && (!bText || content.next_sibling())) return std::nullopt;
    // nil="true" wins over any content, and any other nil value is ignored.
    if (std::string_view(param.attribute("nil").value()) == "true") {
      m.params.emplace_back(param.name(), std::nullopt);
    } else {
      // An empty element has no child, and a missing node's value reads as the empty text.
      m.params.emplace_back(param.name(), platform::FromUtf8(content.value()));
    }
  }
  return m;
}

}  // namespace zop::ipc
