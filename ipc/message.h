// One call or answer of the local service as a small XML envelope:
//
//   <Envelope Action="http://tempuri.org/IZopsterInterface/InvokeZopster">
//     <InvokeZopster>
//       <ZopsterName>Site</ZopsterName>
//       <XmlParams nil="true"/>
//       ...
//     </InvokeZopster>
//   </Envelope>
//
// The body element is the operation's name (a request), the name followed by
// "Response" (an answer) or "Fault". Parameters keep the contracts' names and
// order; every value travels as text (numbers in decimal, booleans as
// "true"/"false"), a null text as an empty element with nil="true".
// See docs/ipc.md
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zop::ipc {

// The namespace the contracts' actions are composed in.
inline constexpr std::string_view kActionNamespace = "http://tempuri.org/";

// "http://tempuri.org/<contract>/<operation>".
std::string ActionOf(std::string_view contract, std::string_view operation);

struct Message {
  std::string strAction;
  std::string strBody;
  std::vector<std::pair<std::string, std::optional<std::u16string>>> params;

  // A request of contract/operation, and the answer to a request.
  static Message Request(std::string_view contract, std::string_view operation);
  static Message ResponseTo(const Message& request);
  static Message Fault(std::u16string_view reason);
  bool IsFault() const { return strBody == "Fault"; }

  Message& Text(std::string name, const char16_t* pText);
  Message& Text(std::string name, std::optional<std::u16string> text);
  Message& UInt(std::string name, uint32_t n);
  Message& Int(std::string name, int32_t n);
  Message& Bool(std::string name, bool b);

  // Null when the parameter is absent; an absent or nil text reads as null.
  const std::optional<std::u16string>* Find(std::string_view name) const;
  std::optional<std::u16string> GetText(std::string_view name) const;
  // Absent, nil or not a number of the type: nullopt.
  std::optional<uint32_t> GetUInt(std::string_view name) const;
  std::optional<int32_t> GetInt(std::string_view name) const;
  std::optional<bool> GetBool(std::string_view name) const;
};

// UTF-8 XML of the envelope. Carriage returns and other control characters
// are written as character references so that no reader's line-end
// normalisation changes a text.
std::string Serialize(const Message& message);
// Nullopt for anything that is not a well-formed envelope.
std::optional<Message> Parse(std::string_view xml);

}  // namespace zop::ipc
