// The two ways of running the C# compiler on a zopster: the compiler's own
// assembly loaded once into this runtime and called in process (the default),
// and the code-provider service, which starts the compiler as a process per
// file. Both report diagnostics in the compiler's text form,
// "file(line,column): error|warning CSnnnn: text", one per line.
using System;
using System.CodeDom.Compiler;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Text;
using Microsoft.CSharp;

namespace VOzereZuvadera
{
    public static class ZopsterCompiler
    {
        static readonly object gate = new object();
        static MethodInfo invokeCompiler;

        // The compiler keeps process-wide state between runs, so runs are
        // serialised. Answers the compiler's messages.
        public static string CompileInProcess(string[] args)
        {
            lock (gate)
            {
                if (invokeCompiler == null)
                {
                    string mcs = Path.Combine(Path.GetDirectoryName(typeof(object).Assembly.Location), "mcs.exe");
                    Type entry = Assembly.LoadFrom(mcs).GetType("Mono.CSharp.CompilerCallableEntryPoint", true);
                    invokeCompiler = entry.GetMethod("InvokeCompiler", new[] { typeof(string[]), typeof(TextWriter) });
                }
                var messages = new StringWriter();
                invokeCompiler.Invoke(null, new object[] { args, messages });
                return messages.ToString();
            }
        }

        // references, output path, and either a source path or source text.
        public static string CompileWithProvider(string[] references, string output, string sourcePath, string sourceText)
        {
            var options = new Dictionary<string, string> { { "CompilerVersion", "v3.5" } };
            using (var provider = new CSharpCodeProvider(options))
            {
                var parameters = new CompilerParameters(references, output, true)
                {
                    GenerateInMemory = false,
                    CompilerOptions = "/optimize",
                    WarningLevel = 3,
                    TreatWarningsAsErrors = false,
                };
                CompilerResults results = sourceText != null
                    ? provider.CompileAssemblyFromSource(parameters, sourceText)
                    : provider.CompileAssemblyFromFile(parameters, sourcePath);
                var text = new StringBuilder();
                foreach (CompilerError e in results.Errors)
                {
                    text.AppendFormat("{0}({1},{2}): {3} {4}: {5}\n", e.FileName, e.Line, e.Column,
                                      e.IsWarning ? "warning" : "error", e.ErrorNumber, e.ErrorText);
                }
                return text.ToString();
            }
        }
    }

    // Finds the zip library for code that references it; every other name is
    // left to the runtime. Installed once; the folder is that of the latest
    // Install call.
    public static class AssemblyResolver
    {
        static string folder;
        static bool installed;

        public static void Install(string pluginFolder)
        {
            folder = pluginFolder;
            if (installed) return;
            installed = true;
            AppDomain.CurrentDomain.AssemblyResolve += MyResolveEventHandler;
        }

        public static Assembly MyResolveEventHandler(object sender, ResolveEventArgs args)
        {
            if (args.Name == null || !args.Name.ToLowerInvariant().Contains("ionic.zip") || folder == null)
                return null;
            try
            {
                return Assembly.LoadFrom(Path.Combine(folder, "Ionic.Zip.dll"));
            }
            catch
            {
                return null;
            }
        }
    }
}
