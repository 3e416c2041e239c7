// libFuzzer entry: arbitrary bytes, read as UTF-16, through the XML parser.
#include <cstdio>
#include <cstdlib>

#include "fuzz/xml/xml_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zop::xmlfuzz::Walker w;
  w.Run(data, size);
  if (!w.problem.empty()) {
    std::fprintf(stderr, "xml_fuzz: %s\n", w.problem.c_str());
    std::abort();
  }
  return 0;
}
