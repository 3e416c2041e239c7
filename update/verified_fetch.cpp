/*
 * Fetches a document and, when trusted keys are set, its detached signature, handing back the body
 * only when a key verified its exact bytes and otherwise the reason it was refused.
 */
#include "update/verified_fetch.h"

#include <algorithm>

namespace zop::update {

std::u16string_view RefusalText(Refusal refusal) {
  switch (refusal) {
    case Refusal::None:
      return u"accepted";
    case Refusal::SignatureMissing:
      return u"signature missing";
    case Refusal::SignatureUnreadable:
      return u"signature unreadable";
    case Refusal::SignatureUntrusted:
      return u"signature not made by a trusted key";
  }
  return u"refused";
}

std::u16string SignatureUrl(std::u16string_view url) {
  // npos is the largest size_t, so the minimum is the first of "?" and "#": "/a#f" becomes
  // "/a.sig#f" and "/a?x#y" becomes "/a.sig?x#y".
  const size_t end = std::min(url.find(u'?'), url.find(u'#'));
  if (end == std::u16string_view::npos) return std::u16string(url) + kSignatureSuffix;
  return std::u16string(url.substr(0, end)) + kSignatureSuffix + std::u16string(url.substr(end));
}

FetchedDocument FetchVerified(WebClient& client, const std::u16string& url, const TrustedKeys& keys) {
  FetchedDocument fetched;
  std::optional<WebClient::Body> body = client.DownloadBytes(url);
  // A failed fetch comes back with no body and Refusal::None; with no keys no signature is
  // requested at all.
  if (!body || keys.Empty()) {
    fetched.body = std::move(body);
    return fetched;
  }
  const std::optional<WebClient::Body> sig = client.DownloadBytes(SignatureUrl(url));
  if (!sig) {
    fetched.refusal = Refusal::SignatureMissing;
    return fetched;
  }
  const std::optional<std::string> signature = DecodeSignature(sig->bytes);
  if (!signature) {
    fetched.refusal = Refusal::SignatureUnreadable;
  } else if (!keys.Verify(body->bytes, *signature)) {
    fetched.refusal = Refusal::SignatureUntrusted;
  } else {
    fetched.body = std::move(body);
  }
  return fetched;
}

}  // namespace zop::update
