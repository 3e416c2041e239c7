// The zopster tools library: what zopster authors call. Reporting to the host
// goes through the callback class ZOPInterface, found at run time by its name
// in whatever assembly of this process carries it; without it every report is
// dropped and queries answer as if the host were away. The web client keeps
// cookies across requests; the text helpers cover the usual page scraping.
using System;
using System.Collections.Generic;
using System.Collections.Specialized;
using System.Net;
using System.Reflection;
using System.Text;
using System.Text.RegularExpressions;

[assembly: AssemblyTitle("Zopster tools")]
[assembly: AssemblyVersion("1.0.0.0")]
[assembly: AssemblyFileVersion("1.0.0.1")]

namespace RevividAzado
{
    public static class Host
    {
        static readonly object gate = new object();
        static object callbacks;
        static Type callbackType;

        // The callback object, or null when no assembly of this process has one.
        static object Callbacks()
        {
            lock (gate)
            {
                if (callbacks != null) return callbacks;
                foreach (Assembly a in AppDomain.CurrentDomain.GetAssemblies())
                {
                    Type t = a.GetType("ZOPInterface", false);
                    if (t == null) continue;
                    callbackType = t;
                    callbacks = Activator.CreateInstance(t);
                    return callbacks;
                }
                return null;
            }
        }

        public static bool IsAvailable { get { return Callbacks() != null; } }

        static readonly Dictionary<string, MethodInfo> methods = new Dictionary<string, MethodInfo>();

        // The callback's public method of that name, looked up once: in a
        // helper process every report is a round trip of some tens of
        // microseconds, and the binder's search would add as much again.
        static MethodInfo Method(string name)
        {
            lock (gate)
            {
                MethodInfo m;
                if (!methods.TryGetValue(name, out m))
                {
                    try
                    {
                        m = callbackType.GetMethod(name, BindingFlags.Public | BindingFlags.Instance);
                    }
                    catch (AmbiguousMatchException)
                    {
                        m = null;  // overloads: the binder chooses per call
                    }
                    methods[name] = m;
                }
                return m;
            }
        }

        static object Call(string name, params object[] args)
        {
            object target = Callbacks();
            if (target == null) return null;
            MethodInfo m = Method(name);
            if (m == null) return callbackType.InvokeMember(name, BindingFlags.InvokeMethod, null, target, args);
            return m.Invoke(target, args);
        }

        public static void RequestURL(string url) { Call("RequestURL", url); }
        public static void RequestUrlXml(string xml) { Call("RequestUrlXml", xml); }
        public static void UpdateDownloadInfo(uint downloadId, string xml) { Call("UpdateDownloadInfo", downloadId, xml); }
        public static void UpdateAccountInfo(string zopsterId, string xml) { Call("UpdateAccountInfo", zopsterId, xml); }
        public static void HandleUrlListXml(string xml) { Call("HandleUrlListXml", xml); }
        public static void SendFileInformation(string xml) { Call("SendFileInformation", xml); }
        public static void ReportToServer(string xml) { Call("ReportToServer", xml); }
        public static void SendBrowserSnapshot(string xml) { Call("SendBrowserSnapshot", xml); }
        public static void DownloadBlocked(uint downloadId, string reason, int timeToRetry) { Call("DownloadBlocked", downloadId, reason, timeToRetry); }
        public static void DownloadError(uint downloadId, uint error, string reason, int timeToRetry) { Call("DownloadError", downloadId, error, reason, timeToRetry); }
        public static void PremiumRequired(uint downloadId, string description, int premiumType, int timeToRetry) { Call("PremiumRequired", downloadId, description, premiumType, timeToRetry); }
        public static void Status(uint downloadId, string text) { Call("UpdateDownloadStatus", downloadId, text); }
        public static void WaitTime(uint downloadId, int waitTime) { Call("UpdateDownloadWaitTime", downloadId, waitTime); }
        public static void Trace(string line) { Call("TraceLog", line); }

        // The host's answer for a captcha image; empty when it has none.
        public static string SolveCaptcha(uint downloadId, string imagePath, bool allowReload, out int result)
        {
            result = 1;
            object target = Callbacks();
            if (target == null) return "";
            var args = new object[] { downloadId, imagePath, "", allowReload };
            result = (int)Call("HandleCaptcha", args);
            return (string)args[2] ?? "";
        }

        public static bool IsDownloadActive(uint downloadId)
        {
            object answer = Call("IsDownloadActive", downloadId);
            return answer is bool && (bool)answer;
        }

        public static string TempFilePath(string prefix)
        {
            return (Call("GetTempFilePath", prefix) as string) ?? "";
        }
    }

    // A web client that keeps its cookies between requests, sends a referrer,
    // and remembers where the last response came from (after redirects).
    public class CookieWebClient : WebClient
    {
        public CookieWebClient()
        {
            Cookies = new CookieContainer();
            AllowAutoRedirect = true;
            UserAgent = "Mozilla/5.0 (compatible)";
            TimeoutMilliseconds = 60000;
            Encoding = Encoding.UTF8;
        }

        public CookieContainer Cookies { get; set; }
        public string Referer { get; set; }
        public string UserAgent { get; set; }
        public bool AllowAutoRedirect { get; set; }
        public int TimeoutMilliseconds { get; set; }
        public Uri ResponseUri { get; private set; }

        protected override WebRequest GetWebRequest(Uri address)
        {
            WebRequest request = base.GetWebRequest(address);
            var http = request as HttpWebRequest;
            if (http != null)
            {
                http.CookieContainer = Cookies;
                http.AllowAutoRedirect = AllowAutoRedirect;
                http.UserAgent = UserAgent;
                http.Timeout = TimeoutMilliseconds;
                if (!string.IsNullOrEmpty(Referer)) http.Referer = Referer;
            }
            return request;
        }

        protected override WebResponse GetWebResponse(WebRequest request)
        {
            WebResponse response = base.GetWebResponse(request);
            ResponseUri = response.ResponseUri;
            return response;
        }

        public string Get(string url)
        {
            string page = DownloadString(url);
            Referer = url;
            return page;
        }

        // Posts the fields as an HTML form (application/x-www-form-urlencoded).
        public string PostForm(string url, NameValueCollection fields)
        {
            byte[] answer = UploadValues(url, "POST", fields);
            Referer = url;
            return Encoding.GetString(answer);
        }

        public string PostText(string url, string body, string contentType)
        {
            Headers[HttpRequestHeader.ContentType] = contentType;
            string answer = UploadString(url, "POST", body);
            Referer = url;
            return answer;
        }

        public string CookieValue(string url, string name)
        {
            Cookie c = Cookies.GetCookies(new Uri(url))[name];
            return c == null ? "" : c.Value;
        }
    }

    public static class Text
    {
        const RegexOptions Options = RegexOptions.IgnoreCase | RegexOptions.Singleline;

        // The first group of the first match (the whole match when the pattern
        // has no group), or empty text.
        public static string Match(string input, string pattern)
        {
            if (input == null) return "";
            System.Text.RegularExpressions.Match m = Regex.Match(input, pattern, Options);
            if (!m.Success) return "";
            return m.Groups.Count > 1 ? m.Groups[1].Value : m.Value;
        }

        public static List<string> Matches(string input, string pattern)
        {
            var found = new List<string>();
            if (input == null) return found;
            foreach (System.Text.RegularExpressions.Match m in Regex.Matches(input, pattern, Options))
                found.Add(m.Groups.Count > 1 ? m.Groups[1].Value : m.Value);
            return found;
        }

        public static bool Contains(string input, string pattern)
        {
            return input != null && Regex.IsMatch(input, pattern, Options);
        }

        // Name and value of every <input> of a page (or a form's text), as a
        // form post would send them; later inputs of the same name win.
        public static NameValueCollection FormInputs(string html)
        {
            var fields = new NameValueCollection();
            if (html == null) return fields;
            foreach (System.Text.RegularExpressions.Match input in Regex.Matches(html, @"<input\b[^>]*>", Options))
            {
                string name = Attribute(input.Value, "name");
                if (name.Length > 0) fields[name] = WebUtility.HtmlDecode(Attribute(input.Value, "value"));
            }
            return fields;
        }

        // An attribute's value inside one tag, quoted or not; empty when absent.
        public static string Attribute(string tag, string name)
        {
            string pattern = @"\b" + Regex.Escape(name) + @"\s*=\s*(?:""([^""]*)""|'([^']*)'|([^\s>]+))";
            System.Text.RegularExpressions.Match m = Regex.Match(tag ?? "", pattern, Options);
            if (!m.Success) return "";
            for (int g = 1; g <= 3; g++)
                if (m.Groups[g].Success) return m.Groups[g].Value;
            return "";
        }

        // A relative link made absolute against the page it was found on.
        public static string Absolute(string pageUrl, string link)
        {
            return new Uri(new Uri(pageUrl), link).ToString();
        }
    }
}
