// Rolling back an update that does not load, against a stand-in for the
// manager that keeps the rules the real one lives by: a compile writes the
// zopster's own library unless this process loaded it, else the first copy
// it has not loaded; a library path loaded once gives the same image for the
// life of the process, whatever its file holds later.
#include <sys/stat.h>

#include <chrono>
#include <set>

#include "tests/update/update_fixture.h"

namespace zop::updatetest {
namespace {

constexpr char kA[] = "AAAAAAAA-0000-4000-8000-000000000001";

class Rollback : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    versions[platform::FromUtf8(kA)] = u"1.0";
    own = plugin / "A.dll";
    env.loadZopster = [this](const fs::path& source) {
      const std::optional<fs::path> library = LibraryFor(source);
      return library && Load(*library);
    };
    env.libraryInUseOf = [this](const fs::path&) { return inUse.empty() ? own : inUse; };
    env.loadZopsterFromLibrary = [this](const fs::path&, const fs::path& library) { return Load(library); };
    env.freeLibraryOf = [this](const fs::path&) { return FreePath(); };
  }

  fs::path Copy(int n) const { return plugin / ("A_Copy" + std::to_string(n) + ".dll"); }
  fs::path FreePath() const {
    if (!images.count(own)) return own;
    int n = 1;
    while (images.count(Copy(n))) ++n;
    return Copy(n);
  }

  // The current library, or a compile of the source (nothing when it does
  // not compile).
  std::optional<fs::path> LibraryFor(const fs::path& source) {
    std::error_code ec;
    if (fs::exists(own, ec) && fs::last_write_time(own) >= fs::last_write_time(source)) return own;
    const std::string text = ReadFile(source);
    if (text.find("does not compile") != std::string::npos) return std::nullopt;
    const fs::path output = FreePath();
    WriteFile(output, "library of " + text);
    WriteFile(output.string() + ".mdb", "debug information");
    return output;
  }

  bool Load(const fs::path& library) {
    if (!images.count(library)) images[library] = ReadFile(library);
    const std::string& image = images[library];
    if (image.find("throws") != std::string::npos) return false;
    inUse = library;
    host = image;
    return true;
  }

  void Offer(const std::string& text) {
    web.Serve("/z/A.cs", Reply{200, text});
    ServeDocument(UpdateDocument({{kA, "A.cs", "2.0", web.Base() + "/z/A.cs"}}));
  }

  // The library files and their debug information beside the plug-in's.
  std::set<std::string> Libraries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(plugin)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("A")) names.insert(name);
    }
    return names;
  }

  fs::path own;
  std::map<fs::path, std::string> images;  // what this process loaded, by path
  fs::path inUse;                          // the library the zopster runs from
  std::string host;                        // the image of the host's registration
};

using std::chrono::hours;

// Each case: how the zopster ran before the update, and what the update
// does. After the rollback the host runs the previous build from the library
// it ran from (or a fresh copy where that path holds the failed build here),
// no copy of the failed build is left, and the own library holds the
// previous build with its time.
TEST_F(Rollback, TheZopsterReturnsToThePreviousBuild) {
  const struct {
    const char* what;
    bool bOwnLoaded;       // the previous build was loaded here from the own library
    bool bRanFromCopy;     // the previous build runs from A_Copy1.dll
    const char* update;    // the offered source
    const char* runsFrom;  // the library in use afterwards
    std::set<std::string> files;
  } kCases[] = {
      {"own library in use, no compile", true, false, "A 2.0 does not compile", "A.dll", {"A.dll", "A.dll.mdb"}},
      {"own library in use, a getter throws", true, false, "A 2.0 throws", "A.dll", {"A.dll", "A.dll.mdb"}},
      {"a copy in use, no compile", true, true, "A 2.0 does not compile", "A_Copy1.dll",
       {"A.dll", "A.dll.mdb", "A_Copy1.dll", "A_Copy1.dll.mdb"}},
      {"a copy in use, a getter throws", true, true, "A 2.0 throws", "A_Copy1.dll",
       {"A.dll", "A.dll.mdb", "A_Copy1.dll", "A_Copy1.dll.mdb"}},
      // The failed build went into the own library and was loaded from it:
      // that path gives the failed image here for good.
      {"never loaded here, a getter throws", false, false, "A 2.0 throws", "A_Copy1.dll",
       {"A.dll", "A.dll.mdb", "A_Copy1.dll"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(plugin / "A.dll");
    for (const auto& name : Libraries()) fs::remove(plugin / name);
    images.clear();
    inUse.clear();
    host.clear();
    const auto sourceTime = fs::file_time_type::clock::now() - hours(3);
    std::string previous = "A 1.0";
    WriteFile(own, "library of A 1.0");
    WriteFile(plugin / "A.dll.mdb", "debug information");
    // A build in a copy means the own library is older than the source.
    fs::last_write_time(own, sourceTime + (c.bRanFromCopy ? -hours(1) : hours(1)));
    if (c.bRanFromCopy) {
      previous = "A 1.5";
      WriteFile(Copy(1), "library of A 1.5");
      WriteFile(Copy(1).string() + ".mdb", "debug information");
      images[own] = "library of A 1.0";
      ASSERT_TRUE(Load(Copy(1)));
    } else if (c.bOwnLoaded) {
      ASSERT_TRUE(Load(own));
    }
    WriteFile(zopsters / "A.cs", previous);
    fs::last_write_time(zopsters / "A.cs", sourceTime);
    const std::string ownBefore = ReadFile(own);
    const auto ownTime = fs::last_write_time(own);

    Offer(c.update);
    Run();
    EXPECT_EQ(ReadFile(zopsters / "A.cs"), previous);
    EXPECT_EQ(fs::last_write_time(zopsters / "A.cs"), sourceTime);
    EXPECT_EQ(host, "library of " + previous);
    EXPECT_EQ(inUse.filename().string(), std::string(c.runsFrom));
    EXPECT_EQ(Libraries(), c.files);
    EXPECT_EQ(ReadFile(own), ownBefore);
    EXPECT_EQ(fs::last_write_time(own), ownTime);
    EXPECT_EQ(TracesWith("to version 2.0 failed to load; the previous version is back"), 1);
    traces.clear();
  }
}

// Without a library before the update, the failed build's own library goes
// and the previous source compiles again.
TEST_F(Rollback, AFailedFirstLibraryGoes) {
  WriteFile(zopsters / "A.cs", "A 1.0");
  fs::last_write_time(zopsters / "A.cs", fs::file_time_type::clock::now() - hours(3));
  Offer("A 2.0 throws");
  Run();
  EXPECT_EQ(host, "library of A 1.0");
  EXPECT_EQ(inUse.filename().string(), "A_Copy1.dll");
  EXPECT_FALSE(fs::exists(own));
  EXPECT_FALSE(fs::exists(plugin / "A.dll.mdb"));
}

}  // namespace
}  // namespace zop::updatetest
