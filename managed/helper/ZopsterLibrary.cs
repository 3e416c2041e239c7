// Runs one request on a zopster: loads its compiled library, creates the
// zopster object, and maps the request's function name and XML argument
// document onto the zopster's method and argument list, called by name as the
// plug-in calls zopsters in process (exact name, argument count, trailing
// nulls; every failure inside the zopster yields no result).
//
//   FunctionName             zopster method           arguments (elements of the document)
//   _GetAccountInfo          _GetAccountInfo          Username, Password, null
//   Logout                   _LogoutAccount           Username, Password, AccExtraData, null
//   RequestFileInformation   RequestFileInformation   Url, RequestID, Ref, CallerID, null
//   Download                 Download                 DownloadID (unsigned 32-bit), Url,
//                                                     FileIndex (32 bits, passed signed),
//                                                     ZopsterData, Refferer, CallerID, MoreData,
//                                                     AccountInfoXml, null
//
// Elements are the root's children, matched without regard to case; a missing
// one gives empty text; one that holds elements gives its inner XML as text.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Reflection;

namespace DereverOrazor
{
    static class ZopsterLibrary
    {
        public const int Done = 0;
        public const int NotRun = -1;

        delegate object[] ArgumentList(XmlElement doc);

        static readonly Dictionary<string, KeyValuePair<string, ArgumentList>> Functions =
            new Dictionary<string, KeyValuePair<string, ArgumentList>>
            {
                { "_GetAccountInfo", Map("_GetAccountInfo", d => new object[] { T(d, "Username"), T(d, "Password"), null }) },
                { "Logout", Map("_LogoutAccount", d => new object[] { T(d, "Username"), T(d, "Password"), T(d, "AccExtraData"), null }) },
                { "RequestFileInformation", Map("RequestFileInformation",
                    d => new object[] { T(d, "Url"), T(d, "RequestID"), T(d, "Ref"), T(d, "CallerID"), null }) },
                { "Download", Map("Download", DownloadArguments) },
            };

        static KeyValuePair<string, ArgumentList> Map(string method, ArgumentList list)
        {
            return new KeyValuePair<string, ArgumentList>(method, list);
        }

        static object[] DownloadArguments(XmlElement d)
        {
            uint downloadId, fileIndex;
            if (!Number(T(d, "DownloadID"), out downloadId) || !Number(T(d, "FileIndex"), out fileIndex)) return null;
            return new object[] { downloadId, T(d, "Url"), unchecked((int)fileIndex), T(d, "ZopsterData"),
                                  T(d, "Refferer"), T(d, "CallerID"), T(d, "MoreData"), T(d, "AccountInfoXml"), null };
        }

        static bool Number(string text, out uint value)
        {
            return uint.TryParse(text.Trim(), NumberStyles.None, CultureInfo.InvariantCulture, out value);
        }

        static string T(XmlElement doc, string name)
        {
            XmlElement e = doc.Child(name);
            if (e == null) return "";
            return e.Children.Count > 0 ? e.InnerXml : e.Text.ToString();
        }

        // Done with the method's text result (empty when it gave none), or
        // NotRun when the request names no known function, the document cannot
        // be read or the zopster cannot be created.
        public static int Invoke(string zopsterName, string zopsterPath, string functionName, string xmlParams,
                                 out string result)
        {
            result = "";
            KeyValuePair<string, ArgumentList> function;
            if (functionName == null || !Functions.TryGetValue(functionName, out function)) return NotRun;
            object[] args;
            try
            {
                args = function.Value(XmlText.Parse(xmlParams));
            }
            catch (FormatException)
            {
                return NotRun;
            }
            object zopster = Create(zopsterName, zopsterPath);
            if (args == null || zopster == null) return NotRun;
            try
            {
                result = zopster.GetType().InvokeMember(function.Key, BindingFlags.InvokeMethod, null, zopster, args) as string ?? "";
            }
            catch (Exception)
            {
                result = "";
            }
            return Done;
        }

        // The class "ZopsterNamespace.<name lower-cased without dots>", as the
        // plug-in names it, else the one public class of that namespace with
        // the same name in any case.
        static object Create(string zopsterName, string zopsterPath)
        {
            if (string.IsNullOrEmpty(zopsterName) || string.IsNullOrEmpty(zopsterPath)) return null;
            try
            {
                Assembly library = LoadLocked(zopsterPath);
                string className = "ZopsterNamespace." + zopsterName.ToLowerInvariant().Replace(".", "");
                Type type = library.GetType(className, false) ?? library.GetType(className, false, true);
                return type == null ? null : Activator.CreateInstance(type);
            }
            catch (Exception)
            {
                return null;
            }
        }

        // Loads a library holding a shared lock on its file until this process
        // ends, as the plug-in does: a compile or an update then sees the file
        // in use and writes elsewhere instead of over what is mapped here.
        // Every other assembly loaded from the same folder (the tools library
        // the zopster needs) is held the same way.
        static Assembly LoadLocked(string path)
        {
            string folder = Path.GetDirectoryName(Path.GetFullPath(path));
            AppDomain.CurrentDomain.AssemblyLoad += (sender, args) =>
            {
                string location = args.LoadedAssembly.IsDynamic ? "" : args.LoadedAssembly.Location;
                if (!string.IsNullOrEmpty(location) && Path.GetDirectoryName(location) == folder) HoldShared(location);
            };
            HoldShared(path);
            return Assembly.LoadFrom(path);
        }

        static readonly HashSet<string> Held = new HashSet<string>();

        static void HoldShared(string path)
        {
            lock (Held)
            {
                if (!Held.Add(Path.GetFullPath(path))) return;
            }
            int fd = Native.open(path, Native.O_RDONLY | Native.O_CLOEXEC, 0);
            if (fd >= 0) Native.flock(fd, Native.LOCK_SH);  // the descriptor stays open: the lock lasts
        }

        // References of zopster libraries (the tools library, the interop and
        // zip libraries) are looked for beside the helper and beside the
        // zopster library that asked.
        public static Assembly Resolve(object sender, ResolveEventArgs args)
        {
            try
            {
                string file = new AssemblyName(args.Name).Name + ".dll";
                var folders = new List<string> { AppDomain.CurrentDomain.BaseDirectory };
                if (args.RequestingAssembly != null && !string.IsNullOrEmpty(args.RequestingAssembly.Location))
                    folders.Add(Path.GetDirectoryName(args.RequestingAssembly.Location));
                foreach (string folder in folders)
                {
                    string path = Path.Combine(folder, file);
                    if (File.Exists(path)) return Assembly.LoadFrom(path);
                }
            }
            catch (Exception)
            {
            }
            return null;
        }
    }
}
