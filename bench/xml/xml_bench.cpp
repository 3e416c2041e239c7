// Parses a typical DownloadPremium argument document (about 600 bytes) and a
// 1 MB document of many such records, and reads every field; pugixml does the
// same on a UTF-8 copy in the same run, as the baseline.
#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <string>

#include "xml/xml_node.h"

namespace {

// The children read from every record, in document order; ReadRecord looks each one up by name in
// both parsers.
constexpr const char* kFields[] = {"Url",         "DownloadID", "FileIndex", "Username", "Password",
                                   "ZopsterData", "MoreData",   "Refferer",  "CallerID", "AccExtraData"};

// Builds one record whose text changes with n: the id is 40213 + n, FileIndex is n % 7 and
// CallerID is n % 3 + 1, so for n = 0 the id is 40213 and CallerID is 1. The Url and Password
// texts hold character references, so both parsers decode entities.
std::string Record(int n) {
  std::string id = std::to_string(40213 + n);
  return "<DownloadPremium>\r\n"
         "  <Url>http://files.example.test/d/8f3a9c" +
         id +
         "/annual-report-2026.zip?s=1&amp;mirror=3</Url>\r\n"
         "  <DownloadID>" +
         id +
         "</DownloadID>\r\n"
         "  <FileIndex>" +
         std::to_string(n % 7) +
         "</FileIndex>\r\n"
         "  <Username>premium.user" +
         id +
         "@example.test</Username>\r\n"
         "  <Password>s3cr&lt;t-pa55word</Password>\r\n"
         "  <ZopsterData>session=7f1c2a9be04d;region=eu-west</ZopsterData>\r\n"
         "  <MoreData>resume=1;segments=4;limit=0</MoreData>\r\n"
         "  <Refferer>http://forum.example.test/thread/118223?page=2</Refferer>\r\n"
         "  <CallerID>" +
         std::to_string(n % 3 + 1) +
         "</CallerID>\r\n"
         "  <AccExtraData>cookie=a1b2c3d4e5f6; lang=en</AccExtraData>\r\n"
         "</DownloadPremium>\r\n";
}

std::string LargeDocument() {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Requests>\r\n";
  // Appends whole records until the text reaches 1 << 20 = 1048576 characters, so the result is
  // slightly above 1 MiB before the closing tag is added.
  for (int n = 0; doc.size() < (1u << 20); ++n) doc += Record(n);
  return doc + "</Requests>\r\n";
}

// The documents are ASCII, so widening each byte is the UTF-16 form.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The wide field names are built once, before main, so no conversion is timed in Ours_Small or
// Ours_Large.
struct WideNames {
  std::u16string names[std::size(kFields)];
  WideNames() {
    for (size_t i = 0; i < std::size(kFields); ++i) names[i] = Widen(kFields[i]);
  }
};
const WideNames kWide;

// Sums the first character of each field's text so the parse and the lookups produce a value the
// compiler must keep; a null text adds nothing.
size_t ReadRecord(const zop::XMLNode& rec) {
  size_t total = 0;
  for (const std::u16string& name : kWide.names) {
    int32_t index = 0;
    if (const char16_t* t = rec.getChildNode(name.c_str(), &index).getText(0)) total += t[0];
  }
  return total;
}

size_t ReadRecord(const pugi::xml_node& rec) {
  size_t total = 0;
  // child_value returns an empty string for a missing child, so its first character adds 0.
  for (const char* name : kFields) total += size_t(rec.child(name).child_value()[0]);
  return total;
}

void Ours_Small(benchmark::State& state) {
  const std::u16string doc = Widen(Record(0));
  for (auto _ : state) {
    zop::XMLNode root = zop::XMLNode::parseString(doc.c_str());
    benchmark::DoNotOptimize(ReadRecord(root));
  }
  // The count is doc.size() in char16_t units, the same number as the UTF-8 copy's bytes since the
  // text is ASCII, so both parsers report throughput over the same count.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void Pugi_Small(benchmark::State& state) {
  const std::string doc = Record(0);
  for (auto _ : state) {
    pugi::xml_document xml;
    xml.load_buffer(doc.data(), doc.size(), pugi::parse_default, pugi::encoding_utf8);
    benchmark::DoNotOptimize(ReadRecord(xml.first_child()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void Ours_Large(benchmark::State& state) {
  const std::u16string doc = Widen(LargeDocument());
  for (auto _ : state) {
    // u"Requests" is passed as parseString's second argument; the records are then read as root's
    // children by index.
    zop::XMLNode root = zop::XMLNode::parseString(doc.c_str(), u"Requests");
    size_t total = 0;
    for (int32_t i = 0; i < root.nChildNode(); ++i) total += ReadRecord(root.getChildNode(i));
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void Pugi_Large(benchmark::State& state) {
  const std::string doc = LargeDocument();
  for (auto _ : state) {
    pugi::xml_document xml;
    xml.load_buffer(doc.data(), doc.size(), pugi::parse_default, pugi::encoding_utf8);
    size_t total = 0;
    for (pugi::xml_node rec : xml.child("Requests").children()) total += ReadRecord(rec);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

}  // namespace

BENCHMARK(Ours_Small);
BENCHMARK(Pugi_Small);
BENCHMARK(Ours_Large)->Unit(benchmark::kMillisecond);
BENCHMARK(Pugi_Large)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
