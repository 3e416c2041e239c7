using System.Reflection;

[assembly: AssemblyTitle("ZOPsters manager plugin, managed part")]
// The version attributes are generated from the top CMakeLists.txt
// (AssemblyVersion.cs in the build tree).
