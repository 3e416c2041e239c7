using System.Reflection;

[assembly: AssemblyTitle("ZOPsters manager plugin, managed part")]
[assembly: AssemblyVersion("1.0.1.3")]
[assembly: AssemblyFileVersion("1.0.1.3")]
