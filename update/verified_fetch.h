// Fetching a document the run acts on, checked against the trusted keys:
// the body's exact bytes and, when keys are configured, the detached
// signature at the same URL with ".sig" appended.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "update/signature.h"
#include "update/web_client.h"

namespace zop::update {

// One trace line (the tracer adds time and thread).
using TraceLine = std::function<void(const std::u16string&)>;

// Appended to the path of a document's URL to find its signature.
inline constexpr char16_t kSignatureSuffix[] = u".sig";

// The signature's URL: ".sig" after the path, before any query, so that
// "/xml/Zopsters.aspx?ver=1" is signed at "/xml/Zopsters.aspx.sig?ver=1" and a
// server can keep one static file beside the document.
std::u16string SignatureUrl(std::u16string_view url);

// Why a fetched document was not used.
enum class Refusal {
  None,
  SignatureMissing,     // the ".sig" could not be fetched
  SignatureUnreadable,  // neither 64 raw bytes nor Base64 of 64 bytes
  SignatureUntrusted,   // no trusted key signed these bytes
};

// The text a trace line gives for the reason.
std::u16string_view RefusalText(Refusal refusal);

struct FetchedDocument {
  std::optional<WebClient::Body> body;  // absent: not fetched, or refused
  Refusal refusal = Refusal::None;
};

// With no keys the body is taken as it comes (the behaviour of an
// unconfigured plug-in).
FetchedDocument FetchVerified(WebClient& client, const std::u16string& url, const TrustedKeys& keys);

}  // namespace zop::update
