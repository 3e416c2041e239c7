/*
 * Turns the manager's entry points into calls of the named managed method on one zopster, with the
 * arguments in the contract's order and a trailing null where the contract has one. The four
 * boolean queries and GetAccountInfo go through Call and InvokeMember on the caller's thread. The
 * request and download calls fill an ArgList and go through InvokeMemberThreaded, which asks the
 * lookup once before StartThreadedCall receives it. GetAccountInfo and the threaded calls turn any
 * exception into false or empty text.
 */
#include "manager/zopster_calls.h"

#include <initializer_list>

namespace zop::managed {

namespace {

// The initializer list's array lives until the end of the full expression that calls Call, so the
// span stays valid for the whole InvokeMember call.
ManagedValue Call(const GcHandle& zopster, std::u16string_view name, std::initializer_list<ManagedArg> args) {
  return InvokeMember(zopster, name, std::span(args.begin(), args.size()));
}

}  // namespace

bool IsRelevant(const GcHandle& zopster, std::u16string_view URL) noexcept {
  // URL goes first, followed by two nulls; the answer counts as true only when IsTrue holds.
  return Call(zopster, u"IsRelevant", {ManagedArg::Str(URL), ManagedArg::Null(), ManagedArg::Null()}).IsTrue();
}

bool IsUseInVerify(const GcHandle& zopster) noexcept { return Call(zopster, u"IsUseInVerify", {}).IsTrue(); }
bool IsUseInTrigger(const GcHandle& zopster) noexcept { return Call(zopster, u"IsUseInTrigger", {}).IsTrue(); }
bool IsSkipLinksInSite(const GcHandle& zopster) noexcept { return Call(zopster, u"IsSkipLinksInSite", {}).IsTrue(); }

std::u16string GetAccountInfo(const GcHandle& zopster, std::u16string_view Username,
                              std::u16string_view Password) noexcept {
  try {
    ManagedValue v =
        Call(zopster, u"_GetAccountInfo", {ManagedArg::Str(Username), ManagedArg::Str(Password), ManagedArg::Null()});
    // Any kind other than text, such as a null answer, gives empty text, as an exception does.
    return v.kind == ManagedValue::Kind::Text ? std::move(v.text) : std::u16string();
  } catch (...) {
    return {};
  }
}

bool LogoutAccount(const GcHandle& zopster, std::u16string_view sUsername, std::u16string_view sPassword,
                   std::u16string_view AccExtraDataNode) noexcept {
  if (!zopster) return false;
  // The method's answer is dropped.
  Call(zopster, u"_LogoutAccount",
       {ManagedArg::Str(sUsername), ManagedArg::Str(sPassword), ManagedArg::Str(AccExtraDataNode), ManagedArg::Null()});
  return true;
}

bool InvokeMemberThreaded(const ZopsterLookup& lookup, std::u16string MethodName, ArgList params,
                          CallEnd onEnd) noexcept {
  try {
    // An empty function and a lookup that finds no zopster both answer false. The handle this
    // first lookup returns is not kept; the thread started below asks again.
    if (!lookup || !lookup()) return false;
    return StartThreadedCall(lookup, std::move(MethodName), std::move(params), std::move(onEnd));
  } catch (...) {
    return false;
  }
}

bool RequestFileInformation(const ZopsterLookup& lookup, std::u16string_view URL, std::u16string_view RequestID,
                            std::u16string_view CallerID, std::u16string_view Ref) noexcept {
  try {
    ArgList args;
    // No end callback is given here, so InvokeMemberThreaded uses its default.
    args.Str(URL).Str(RequestID).Str(Ref).Str(CallerID).Null();
    return InvokeMemberThreaded(lookup, u"RequestFileInformation", std::move(args));
  } catch (...) {
    return false;
  }
}

bool DownloadFree(const ZopsterLookup& lookup, uint32_t DownloadID, std::u16string_view URL, int32_t FileIndex,
                  std::u16string_view ZopsterData, std::u16string_view Referrer, std::u16string_view CallerID,
                  std::u16string_view MoreData, CallEnd onEnd) noexcept {
  try {
    ArgList args;
    // Seven values and one null make eight arguments; DownloadID goes as an unsigned integer and
    // FileIndex as a signed one.
    args.UInt(DownloadID).Str(URL).Int(FileIndex).Str(ZopsterData).Str(Referrer).Str(CallerID).Str(MoreData).Null();
    return InvokeMemberThreaded(lookup, u"DownloadFree", std::move(args), std::move(onEnd));
  } catch (...) {
    return false;
  }
}

bool DownloadPremium(const ZopsterLookup& lookup, uint32_t DownloadID, std::u16string_view URL,
                     std::u16string_view Username, std::u16string_view Password, int32_t FileIndex,
                     std::u16string_view ZopsterData, std::u16string_view Referrer, std::u16string_view CallerID,
                     std::u16string_view MoreData, std::u16string_view AccountExtraData, CallEnd onEnd) noexcept {
  try {
    ArgList args;
    // Ten values over these two statements, then the null: eleven arguments.
    args.UInt(DownloadID).Str(URL).Str(Username).Str(Password).Int(FileIndex).Str(ZopsterData).Str(Referrer);
    args.Str(CallerID).Str(MoreData).Str(AccountExtraData).Null();
    return InvokeMemberThreaded(lookup, u"DownloadPremium", std::move(args), std::move(onEnd));
  } catch (...) {
    return false;
  }
}

bool Download(const ZopsterLookup& lookup, uint32_t DownloadID, std::u16string_view URL, int32_t FileIndex,
              std::u16string_view ZopsterData, std::u16string_view Referrer, std::u16string_view CallerID,
              std::u16string_view MoreData, std::u16string_view AccountInfoXml) noexcept {
  try {
    ArgList args;
    args.UInt(DownloadID).Str(URL).Int(FileIndex).Str(ZopsterData).Str(Referrer).Str(CallerID).Str(MoreData);
    args.Str(AccountInfoXml).Null();
    // This is the one download call without an end callback: its eight values and the null go with
    // the default CallEnd.
    return InvokeMemberThreaded(lookup, u"Download", std::move(args));
  } catch (...) {
    return false;
  }
}

}  // namespace zop::managed
