// Trusted updates: with keys configured, only documents signed by a trusted
// key are used, fetched files must match their digests, older or expired
// documents are refused; without keys the run works as before and says it
// is not verified. Also: a broken update is rolled back, the cap, leftovers
// of an interrupted run, and a run without the managed runtime.
#include <ctime>

#include "support/registry_edit.h"
#include "tests/update/update_fixture.h"
#include "update/document_checks.h"
#include "update/signature.h"
#include "update/site_lists.h"
#include "update/trust_settings.h"

namespace zop::updatetest {
namespace {

// The id in the offers made by OfferA, and the one the per-entry trace at 791 names.
constexpr char kA[] = "AAAAAAAA-0000-4000-8000-000000000001";
constexpr char kB[] = "BBBBBBBB-0000-4000-8000-000000000002";

// Generated once per process and cached, so the key SetUp writes and every later signature belong
// to the same pair.
const update::KeyPairPem& TrustedPair() {
  static const update::KeyPairPem pair = *update::GenerateEd25519KeyPair();
  return pair;
}
// A second, separately generated pair that SetUp does not configure; its signatures must be
// refused unless a test adds its key.
const update::KeyPairPem& StrangerPair() {
  static const update::KeyPairPem pair = *update::GenerateEd25519KeyPair();
  return pair;
}

// Base64 of the raw signature, the form the .sig replies carry by default; one test serves the raw
// bytes instead.
std::string Sign(const update::KeyPairPem& pair, const std::string& bytes) {
  return update::EncodeBase64(*update::SignEd25519(pair.privatePem, bytes));
}

struct SignedOffer {
  // An empty sha256 leaves out the Sha256 element entirely, which is how the "no Sha256" cases are
  // built.
  std::string id, sourceFileName, version, url, sha256;  // sha256 empty: no element
};

// extra goes inside the root element ahead of Zopsters; tests put Serial, Expires, RevividAzado or
// Mshtml elements there.
std::string Document(const std::vector<SignedOffer>& offers, const std::string& extra = {}) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<VOzereZuvaderaUpdate>" + extra + "<Zopsters>";
  for (const SignedOffer& o : offers) {
    xml += "<Zopster><ID>" + o.id + "</ID><SourceFileName>" + o.sourceFileName + "</SourceFileName><Version>" +
           o.version + "</Version><Download>" + o.url + "</Download>" +
           (o.sha256.empty() ? "" : "<Sha256>" + o.sha256 + "</Sha256>") + "</Zopster>";
  }
  return xml + "</Zopsters></VOzereZuvaderaUpdate>\n";
}

// Everything the run could change: the files below the plug-in folder with
// their contents, the two lists and the remembered serial.
struct Snapshot {
  // Keys are paths relative to the plug-in folder, as FilesBelow gives them, so nested Zopsters
  // files are included.
  std::map<std::string, std::string> files;
  std::optional<std::map<std::u16string, std::u16string>> unsupported, parsers;
  std::optional<uint64_t> serial;
  // The defaulted comparison checks every member, so any change to files, either list or the
  // serial fails the equality.
  bool operator==(const Snapshot&) const = default;
};

class TrustedRun : public UpdateFixture {
 protected:
  // Each test starts with verification on, because the trusted public key is in the keys file. A
  // 1.0 is installed and loaded. The unsupported list holds one old entry, so a replacement can be
  // told apart.
  void SetUp() override {
    UpdateFixture::SetUp();
    WriteFile(plugin / update::kUpdateKeysFile, TrustedPair().publicPem);
    Loaded(kA, u"1.0");
    WriteFile(zopsters / "A.cs", "A 1.0");
    WriteFile(plugin / "A.dll", "library of A 1.0");
    CRegistryEdit().SetString(HKEY_CURRENT_USER, update::kUnsupportedListKey, u"1", u"old unsupported");
  }

  std::string At(const std::string& path) const { return web.Base() + path; }
  void Loaded(const char* id, const char16_t* version) { versions[platform::FromUtf8(id)] = version; }

  // The body at the path and its signature at path + ".sig".
  void ServeSigned(const std::string& path, const std::string& body, const std::string& contentType = "text/plain") {
    web.Serve(path, Reply{200, body, contentType});
    web.Serve(path + ".sig", Reply{200, Sign(TrustedPair(), body)});
  }
  void ServeSignedDocument(const std::string& xml) { ServeSigned("/xml/Zopsters.aspx", xml, "text/xml"); }

  // A's new source at /z/A.cs and an offer of it with the right digest.
  SignedOffer OfferA(const std::string& text = "A 2.0", const std::string& version = "2.0") {
    web.Serve("/z/A.cs", Reply{200, text});
    return {kA, "A.cs", version, At("/z/A.cs"), update::Sha256Hex(text)};
  }

  Snapshot Take() {
    Snapshot s;
    for (const std::string& name : FilesBelow(plugin)) s.files[name] = ReadFile(plugin / name);
    s.unsupported = KeyValues(update::kUnsupportedListKey);
    s.parsers = KeyValues(update::kUrlParsersListKey);
    s.serial = update::LastAcceptedSerial();
    return s;
  }

  int NotVerifiedWarnings() { return TracesWith("updates are not verified"); }
};

TEST_F(TrustedRun, ASignedDocumentWithDigestsInstallsAndRemembersItsSerial) {
  // Serial 12 is remembered after the install, and the far-future expiry lets the document
  // through.
  ServeSignedDocument(Document({OfferA()}, "<Serial>12</Serial><Expires>2999-01-01T00:00:00Z</Expires>"));
  ServeSigned("/xml/UnsupportedZopsters.aspx", "new.example\n");
  Run();
  EXPECT_EQ(ReadFile(zopsters / "A.cs"), "A 2.0");
  EXPECT_EQ(loaded, std::vector<std::string>{"A.cs"});
  EXPECT_EQ(KeyValues(update::kUnsupportedListKey), (std::map<std::u16string, std::u16string>{{u"1", u"new.example"}}));
  EXPECT_EQ(update::LastAcceptedSerial(), 12u);
  EXPECT_EQ(NotVerifiedWarnings(), 0);
  EXPECT_EQ(nStamps, 1);
  EXPECT_FALSE(fs::exists(zopsters / ".update-staging"));
  EXPECT_FALSE(fs::exists(zopsters / ".update-backup"));
}

TEST_F(TrustedRun, KeysFromTheRegistryCountTooAndRawSignaturesAreRead) {
  fs::remove(plugin / update::kUpdateKeysFile);
  // The stranger's key comes first in the value, so verification has to try beyond the first key.
  // The signature at 731 is raw, not base64.
  CRegistryEdit().SetString(HKEY_CURRENT_USER, kServerSettingsKey, update::kUpdateKeysValue,
                            platform::FromUtf8(StrangerPair().publicPem + TrustedPair().publicPem));
  const std::string xml = Document({OfferA()});
  web.Serve("/xml/Zopsters.aspx", Reply{200, xml, "text/xml"});
  web.Serve("/xml/Zopsters.aspx.sig", Reply{200, *update::SignEd25519(TrustedPair().privatePem, xml)});
  Run();
  EXPECT_EQ(ReadFile(zopsters / "A.cs"), "A 2.0");
}

// Each refused document or file installs nothing, changes nothing (files,
// lists, remembered serial) and is named in one trace line; the run stamps.
TEST_F(TrustedRun, RefusedDocumentsAndFilesChangeNothing) {
  const struct {
    const char* what;
    std::function<void()> serve;
    const char* reason;  // in the one trace line
  } kCases[] = {
      {"missing signature",
       [this] {
         web.Serve("/xml/Zopsters.aspx", Reply{200, Document({OfferA()}), "text/xml"});
       },
       "update document not used: signature missing"},
      {"corrupt signature",
       [this] {
         web.Serve("/xml/Zopsters.aspx", Reply{200, Document({OfferA()}), "text/xml"});
         web.Serve("/xml/Zopsters.aspx.sig", Reply{200, "not a signature at all"});
       },
       "update document not used: signature unreadable"},
      {"signature by an untrusted key",
       [this] {
         const std::string xml = Document({OfferA()});
         web.Serve("/xml/Zopsters.aspx", Reply{200, xml, "text/xml"});
         web.Serve("/xml/Zopsters.aspx.sig", Reply{200, Sign(StrangerPair(), xml)});
       },
       "update document not used: signature not made by a trusted key"},
      {"document changed after signing",
       [this] {
         const std::string xml = Document({OfferA()});
         // One trailing space after signing is enough to fail, and it is reported the same way as
         // a foreign key.
         web.Serve("/xml/Zopsters.aspx", Reply{200, xml + " ", "text/xml"});
         web.Serve("/xml/Zopsters.aspx.sig", Reply{200, Sign(TrustedPair(), xml)});
       },
       "update document not used: signature not made by a trusted key"},
      {"wrong digest",
       [this] {
         SignedOffer offer = OfferA();
         offer.sha256 = update::Sha256Hex("something else");
         ServeSignedDocument(Document({offer}));
       },
       "discarded: Sha256 differs from the update document"},
      {"lower serial", [this] { ServeSignedDocument(Document({OfferA()}, "<Serial>9</Serial>")); },
       "update document not used: serial 9 lower than the accepted 10"},
      {"expired document",
       [this] {
         ServeSignedDocument(Document({OfferA()}, "<Serial>11</Serial><Expires>2020-01-01T00:00:00Z</Expires>"));
       },
       "update document not used: document expired at 2020-01-01T00:00:00Z"},
      {"unreadable expiry", [this] { ServeSignedDocument(Document({OfferA()}, "<Expires>tomorrow</Expires>")); },
       "update document not used: expiry time unreadable"},
      {"entry without a digest",
       [this] {
         SignedOffer offer = OfferA();
         offer.sha256.clear();
         ServeSignedDocument(Document({offer}));
       },
       "zopster AAAAAAAA-0000-4000-8000-000000000001 not installed: no Sha256"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Every pass resets the serial, traces, loads and stamps, so no case sees the one before it.
    update::StoreAcceptedSerial(10);
    traces.clear();
    loaded.clear();
    nStamps = 0;
    c.serve();
    // The snapshot is taken after serving but before the run; the run must leave it unchanged, and
    // the stamp still happens.
    const Snapshot before = Take();
    Run();
    EXPECT_EQ(Take(), before);
    EXPECT_TRUE(loaded.empty());
    EXPECT_EQ(TracesWith(c.reason), 1);
    EXPECT_EQ(nStamps, 1);
  }
}

TEST_F(TrustedRun, RefusedSiteListsKeepTheirKeys) {
  // An empty signed document, so only the site list's signature decides the outcome.
  ServeSignedDocument(Document({}));
  const struct {
    const char* what;
    std::string sig;  // empty: none served
    const char* reason;
  } kCases[] = {
      {"missing", "", "signature missing"},
      {"corrupt", "####", "signature unreadable"},
      {"untrusted", Sign(StrangerPair(), "new.example\n"), "signature not made by a trusted key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    traces.clear();
    web.Serve("/xml/UnsupportedZopsters.aspx", Reply{200, "new.example\n"});
    // An empty sig string stands for no signature: the .sig path answers 404.
    web.Serve("/xml/UnsupportedZopsters.aspx.sig", c.sig.empty() ? Reply{404, ""} : Reply{200, c.sig});
    Run();
    EXPECT_EQ(KeyValues(update::kUnsupportedListKey),
              (std::map<std::u16string, std::u16string>{{u"1", u"old unsupported"}}));
    EXPECT_EQ(TracesWith(std::string("/xml/UnsupportedZopsters.aspx not used: ") + c.reason), 1);
  }
}

TEST_F(TrustedRun, WithoutKeysTheRunIsAsBeforeAndWarnsOnce) {
  // With the keys file gone, verification is off. A serial of 1, a past expiry and a missing
  // digest are all accepted, and no .sig file is even requested.
  fs::remove(plugin / update::kUpdateKeysFile);
  // Unsigned, no digest, an old serial and a past expiry: none of it matters.
  web.Serve("/z/A.cs", Reply{200, "A 2.0"});
  ServeDocument(
      Document({{kA, "A.cs", "2.0", At("/z/A.cs"), ""}}, "<Serial>1</Serial><Expires>2000-01-01T00:00:00Z</Expires>"));
  web.Serve("/xml/UnsupportedZopsters.aspx", Reply{200, "new.example\n"});
  Run();
  EXPECT_EQ(ReadFile(zopsters / "A.cs"), "A 2.0");
  EXPECT_EQ(KeyValues(update::kUnsupportedListKey), (std::map<std::u16string, std::u16string>{{u"1", u"new.example"}}));
  EXPECT_EQ(NotVerifiedWarnings(), 1);
  EXPECT_EQ(web.Hits("/xml/Zopsters.aspx.sig"), 0);
  EXPECT_EQ(nStamps, 1);
}

TEST_F(TrustedRun, AWrongDigestIsRefusedEvenWithoutKeys) {
  fs::remove(plugin / update::kUpdateKeysFile);
  web.Serve("/z/A.cs", Reply{200, "A 2.0"});
  // Even without keys, a digest that is present is checked: it is the digest of "A 2.1" while "A
  // 2.0" is served, so nothing installs.
  ServeDocument(Document({{kA, "A.cs", "2.0", At("/z/A.cs"), update::Sha256Hex("A 2.1")}}));
  Run();
  EXPECT_EQ(ReadFile(zopsters / "A.cs"), "A 1.0");
  EXPECT_TRUE(loaded.empty());
}

TEST_F(TrustedRun, ToolsAndInteropNeedTheirDigestsWhenKeysAreSet) {
  // The interop library is removed so the run has to install it. Without digests, the secure
  // server is never asked and the tools library is never written.
  fs::remove(plugin / "Microsoft.mshtml.dll");
  const std::string tools = "tools 9";
  web.Serve("/tools/R.dll", Reply{200, tools});
  secure.Serve("/plugins/ZOP/Microsoft.mshtml.zip", Reply{200, MakeZip({{"Microsoft.mshtml.dll", "interop"}})});
  // Neither carries a digest: neither is installed; the zopster still is.
  ServeSignedDocument(Document({OfferA()}, "<RevividAzado><Version>9.0</Version><Download>" + At("/tools/R.dll") +
                                               "</Download></RevividAzado>"));
  Run();
  EXPECT_FALSE(fs::exists(plugin / "RevividAzado.dll"));
  EXPECT_FALSE(fs::exists(plugin / "Microsoft.mshtml.dll"));
  EXPECT_EQ(secure.Hits("/plugins/ZOP/Microsoft.mshtml.zip"), 0);
  EXPECT_EQ(TracesWith("the tools library not installed: no Sha256"), 1);
  EXPECT_EQ(TracesWith("the interop library not installed: no Sha256"), 1);
  EXPECT_EQ(ReadFile(zopsters / "A.cs"), "A 2.0");

  // With their digests both come; the interop install ends the run.
  const std::string zip = MakeZip({{"Microsoft.mshtml.dll", "interop"}});
  secure.Serve("/plugins/ZOP/Microsoft.mshtml.zip", Reply{200, zip});
  // Only the Mshtml digest is offered here. Since installing interop ends the run, the tools
  // library needs a third run with its own digest.
  ServeSignedDocument(Document({}, "<Mshtml><Sha256>" + update::Sha256Hex(zip) + "</Sha256></Mshtml>"));
  Run();
  EXPECT_EQ(ReadFile(plugin / "Microsoft.mshtml.dll"), "interop");
  EXPECT_EQ(nReloads, 1);
  ServeSignedDocument(Document({}, "<RevividAzado><Version>9.0</Version><Download>" + At("/tools/R.dll") +
                                       "</Download><Sha256>" + update::Sha256Hex(tools) + "</Sha256></RevividAzado>"));
  Run();
  EXPECT_EQ(ReadFile(plugin / "RevividAzado.dll"), tools);
}

// The update compiles to nothing (or its zopster fails a required getter):
// the previous source and library come back with their times and the host
// gets the previous registration again.
TEST_F(TrustedRun, ABrokenUpdateIsRolledBack) {
  // The source is set two hours back and the library one hour after it; the test checks that both
  // times come back exactly.
  const auto sourceTime = fs::last_write_time(zopsters / "A.cs") - std::chrono::hours(2);
  const auto libraryTime = sourceTime + std::chrono::hours(1);
  fs::last_write_time(zopsters / "A.cs", sourceTime);
  fs::last_write_time(plugin / "A.dll", libraryTime);
  ServeSignedDocument(Document({OfferA("A 2.0 broken", "2.0.0.7")}));
  Run();
  EXPECT_EQ(ReadFile(zopsters / "A.cs"), "A 1.0");
  EXPECT_EQ(fs::last_write_time(zopsters / "A.cs"), sourceTime);
  EXPECT_EQ(ReadFile(plugin / "A.dll"), "library of A 1.0");
  EXPECT_EQ(fs::last_write_time(plugin / "A.dll"), libraryTime);
  // Two loads: the failed update, then the restored previous source.
  EXPECT_EQ(loaded, (std::vector<std::string>{"A.cs", "A.cs"}));
  EXPECT_EQ(registered["A.cs"], "A 1.0");
  EXPECT_EQ(TracesWith("update of AAAAAAAA-0000-4000-8000-000000000001 to version 2.0.0.7 failed to load; the "
                       "previous version is back"),
            1);
  EXPECT_FALSE(fs::exists(zopsters / ".update-backup"));
}

TEST_F(TrustedRun, TheCapLeavesTheRestForTheNextRun) {
  // A cap of 3 entries through the registry against five offers. The first three in document order
  // install, and the trace reports the two left over.
  CRegistryEdit().SetDWORD(HKEY_CURRENT_USER, kServerSettingsKey, update::kUpdateMaxEntriesValue, 3);
  std::vector<SignedOffer> offers;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "Z" + std::to_string(i) + ".cs";
    const std::string text = "zopster " + std::to_string(i);
    web.Serve("/z/" + name, Reply{200, text});
    offers.push_back({"00000000-0000-4000-8000-00000000000" + std::to_string(i), name, "1.0", At("/z/" + name),
                      update::Sha256Hex(text)});
  }
  ServeSignedDocument(Document(offers));
  Run();
  EXPECT_EQ(loaded, (std::vector<std::string>{"Z0.cs", "Z1.cs", "Z2.cs"}));
  EXPECT_FALSE(fs::exists(zopsters / "Z3.cs"));
  EXPECT_EQ(TracesWith("the cap of 3 entries per run left 2 newer zopsters for the next run"), 1);
}

TEST_F(TrustedRun, LeftoversOfAnInterruptedRunGo) {
  // Dot-prefixed .part files, the staging and backup folders and a partial icon are all leftovers
  // to remove. visible.part has no leading dot and must stay.
  for (const fs::path& p : {plugin / ".RevividAzado.dll.Ab12Cd.part", zopsters / ".A.cs.XyZ123.part",
                            zopsters / ".update-staging" / "0.part", zopsters / ".update-backup" / "0" / "A.cs",
                            zopsters / "Icons" / ".A.ico.part"}) {
    fs::create_directories(p.parent_path());
    WriteFile(p, "left over");
  }
  WriteFile(zopsters / "visible.part", "not ours");
  ServeSignedDocument(Document({}));
  Run();
  EXPECT_EQ(FilesBelow(plugin), (std::vector<std::string>{"A.dll", "Microsoft.mshtml.dll", "UpdateKeys.pem",
                                                          "Zopsters/A.cs", "Zopsters/visible.part"}));
}

TEST_F(TrustedRun, WithoutTheRuntimeListsIconsAndTheStampStillHappen) {
  // Without the runtime, the zopster document is never fetched, yet the site lists, icons and the
  // stamp still run.
  env.bCanLoadZopsters = false;
  ServeSigned("/xml/UnsupportedZopsters.aspx", "new.example\n");
  ServeSignedDocument(Document({OfferA()}));
  web.Serve("/icon.ico", Reply{200, "icon"});
  // Maps the icon file's path to the URL it is fetched from.
  icons[(zopsters / "Icons" / "A.ico").string()] = platform::FromUtf8(At("/icon.ico"));
  Run();
  EXPECT_EQ(KeyValues(update::kUnsupportedListKey), (std::map<std::u16string, std::u16string>{{u"1", u"new.example"}}));
  EXPECT_EQ(ReadFile(zopsters / "Icons" / "A.ico"), "icon");
  EXPECT_EQ(web.Hits("/xml/Zopsters.aspx"), 0);
  EXPECT_EQ(ReadFile(zopsters / "A.cs"), "A 1.0");
  EXPECT_EQ(nStamps, 1);
}

TEST(DocumentChecks, TimesAndSerials) {
  // A leap day is accepted with surrounding spaces trimmed. Refused are: 29 February in a non-leap
  // year, a space instead of T, a missing Z, an offset, month 13, hour 24, and an empty string.
  EXPECT_EQ(update::ParseUtcTime(u"1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(update::ParseUtcTime(u"2027-01-15T08:00:00Z"), 1800000000);
  EXPECT_EQ(update::ParseUtcTime(u" 2024-02-29T23:59:59Z "), 1709251199);
  for (const char16_t* bad : {u"2023-02-29T00:00:00Z", u"2027-01-15 08:00:00Z", u"2027-01-15T08:00:00",
                              u"2027-01-15T08:00:00+01:00", u"2027-13-01T00:00:00Z", u"2027-01-15T24:00:00Z", u""}) {
    EXPECT_FALSE(update::ParseUtcTime(bad).has_value()) << platform::ToUtf8(bad);
  }
  // The largest uint64 value parses, with spaces trimmed; one more overflows and is refused, as
  // are a sign and an empty string.
  EXPECT_EQ(update::ParseSerial(u" 18446744073709551615 "), UINT64_MAX);
  EXPECT_FALSE(update::ParseSerial(u"18446744073709551616").has_value());
  EXPECT_FALSE(update::ParseSerial(u"-1").has_value());
  EXPECT_FALSE(update::ParseSerial(u"").has_value());
}

TEST(Signatures, DecodingAndVerifying) {
  const std::string doc = "document bytes";
  const std::string raw = *update::SignEd25519(TrustedPair().privatePem, doc);
  update::TrustedKeys keys;
  // Only the two real keys count. The junk line and a PEM block that holds no valid key are
  // skipped.
  ASSERT_EQ(keys.AddPem("junk\n" + StrangerPair().publicPem +
                        "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n" + TrustedPair().publicPem),
            2u);
  // Raw signature bytes pass through unchanged, and base64 is decoded after trimming whitespace.
  // Base64 of a signature one byte short is refused.
  EXPECT_EQ(update::DecodeSignature(raw), raw);
  EXPECT_EQ(update::DecodeSignature(" " + update::EncodeBase64(raw) + "\r\n"), raw);
  EXPECT_FALSE(update::DecodeSignature(update::EncodeBase64(raw.substr(1))).has_value());
  EXPECT_TRUE(keys.Verify(doc, raw));
  EXPECT_FALSE(keys.Verify(doc + "x", raw));
  EXPECT_FALSE(keys.Verify(doc, std::string(64, '\0')));
  // An empty key set verifies nothing, even a correct signature.
  EXPECT_FALSE(update::TrustedKeys().Verify(doc, raw));
  // NormaliseSha256 trims whitespace around a hex digest; "abc" is too short to be one and is
  // refused.
  EXPECT_EQ(update::NormaliseSha256(u" " + platform::FromUtf8(update::Sha256Hex("x")) + u" "), update::Sha256Hex("x"));
  EXPECT_FALSE(update::NormaliseSha256(u"abc").has_value());
}

}  // namespace
}  // namespace zop::updatetest
