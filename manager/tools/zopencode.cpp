// zopencode: enciphers a zopster's C# source into the ".ecs" form the plug-in
// deciphers with its built-in key.
//
//   zopencode SOURCE.cs [OUTPUT.ecs]
//
// Without OUTPUT the result goes beside the source with the extension ".ecs".
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "manager/source_decoding.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s SOURCE.cs [OUTPUT.ecs]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path input = argv[1];
  std::filesystem::path output = argc == 3 ? std::filesystem::path(argv[2]) : input;
  if (argc == 2) output.replace_extension(".ecs");

  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", input.c_str());
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 127; }))
    std::fprintf(stderr, "warning: %s has bytes above 127; the plug-in reads them as '?'\n", input.c_str());
  const auto bytes = zop::EncipherSourceText(text, zop::MakeSourceCipher());

  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
