// A zopster of ordinary size and shape, used by the benchmarks: the contract's
// methods, page scraping through the tools library, and callback reports.
using System;
using System.Collections.Generic;
using System.Collections.Specialized;
using System.Text;
using System.Text.RegularExpressions;
using System.Threading;
using RevividAzado;

namespace ZopsterNamespace
{
    public class sample
    {
        static readonly Regex LinkPattern = new Regex(@"^https?://(www\.)?files\.example\.com/(f|file)/[A-Za-z0-9]{6,16}(/.*)?$",
                                                      RegexOptions.IgnoreCase | RegexOptions.Compiled);
        static readonly Regex FolderPattern = new Regex(@"^https?://(www\.)?files\.example\.com/folder/[A-Za-z0-9]+$",
                                                        RegexOptions.IgnoreCase);
        const string Home = "http://files.example.com/";

        public string GetZopsterID() { return "5B0E7A21-3C4D-4E5F-8A9B-0C1D2E3F4A5B"; }
        public string GetName() { return "Files Example"; }
        public string GetVersion() { return "1.4.2"; }
        public string GetRegEx() { return LinkPattern.ToString(); }
        public string GetTOSLink() { return Home + "terms"; }
        public string GetHomepage() { return Home; }
        public string GetPremiumPage() { return Home + "premium"; }
        public bool IsUseCompatibleView() { return false; }
        public int GetMaxConcurrentFreeDownloads() { return 1; }
        public int GetMaxConcurrentPremiumDownloads() { return 8; }
        public int GetPremiumType() { return 2; }
        public string GetIconBuffer() { return ""; }
        public string GetIconURL() { return "default"; }
        public bool IsUseInVerify() { return true; }
        public bool IsUseInTrigger() { return true; }
        public bool IsSkipLinksInSite() { return false; }

        public bool IsRelevant(string URL, object unused1, object unused2)
        {
            if (string.IsNullOrEmpty(URL)) return false;
            return URL.IndexOf("files.example.com", StringComparison.OrdinalIgnoreCase) >= 0;
        }

        public bool IsFolder(string url)
        {
            return FolderPattern.IsMatch(url ?? "");
        }

        public string _GetAccountInfo(string Username, string Password, object unused)
        {
            var client = Login(Username, Password);
            if (client == null) return "";
            string page = client.Get(Home + "account");
            var info = new StringBuilder();
            info.Append("<AccountInfo>");
            info.Append("<Type>").Append(Text.Match(page, @"Account type:\s*<b>([^<]+)</b>")).Append("</Type>");
            info.Append("<Expires>").Append(Text.Match(page, @"Expires:\s*<b>([^<]+)</b>")).Append("</Expires>");
            info.Append("<Traffic>").Append(Text.Match(page, @"Traffic left:\s*<b>([^<]+)</b>")).Append("</Traffic>");
            info.Append("</AccountInfo>");
            return info.ToString();
        }

        public void _LogoutAccount(string sUsername, string sPassword, string AccExtraDataNode, object unused)
        {
            var client = new CookieWebClient();
            try { client.Get(Home + "logout"); } catch (Exception) { }
        }

        CookieWebClient Login(string user, string password)
        {
            var client = new CookieWebClient();
            var fields = new NameValueCollection();
            fields["login"] = user;
            fields["password"] = password;
            fields["remember"] = "1";
            try
            {
                string answer = client.PostForm(Home + "login", fields);
                return Text.Contains(answer, "logout") ? client : null;
            }
            catch (Exception e)
            {
                Host.Trace("[sample::Login] ___Error " + e.Message);
                return null;
            }
        }

        public void RequestFileInformation(string URL, string RequestID, string Ref, string CallerID, object unused)
        {
            var client = new CookieWebClient();
            string page;
            try { page = client.Get(URL); }
            catch (Exception e)
            {
                Host.SendFileInformation(FileInfo(RequestID, CallerID, URL, "", 0, "Error: " + e.Message));
                return;
            }
            string name = Text.Match(page, @"<h1 class=""filename"">([^<]+)</h1>");
            long size = ParseSize(Text.Match(page, @"<span class=""size"">([^<]+)</span>"));
            Host.SendFileInformation(FileInfo(RequestID, CallerID, URL, name, size, name.Length > 0 ? "OK" : "Not found"));
        }

        static string FileInfo(string requestId, string callerId, string url, string name, long size, string status)
        {
            return "<FileInfo><RequestID>" + requestId + "</RequestID><CallerID>" + callerId + "</CallerID><Url>" +
                   Escape(url) + "</Url><Name>" + Escape(name) + "</Name><Size>" + size + "</Size><Status>" +
                   Escape(status) + "</Status></FileInfo>";
        }

        static string Escape(string s)
        {
            return (s ?? "").Replace("&", "&amp;").Replace("<", "&lt;").Replace(">", "&gt;");
        }

        static long ParseSize(string text)
        {
            Match m = Regex.Match(text ?? "", @"([\d.,]+)\s*(B|KB|MB|GB)", RegexOptions.IgnoreCase);
            if (!m.Success) return 0;
            double value;
            if (!double.TryParse(m.Groups[1].Value.Replace(",", "."), System.Globalization.NumberStyles.Float,
                                 System.Globalization.CultureInfo.InvariantCulture, out value))
                return 0;
            switch (m.Groups[2].Value.ToUpperInvariant())
            {
                case "KB": return (long)(value * 1024);
                case "MB": return (long)(value * 1024 * 1024);
                case "GB": return (long)(value * 1024 * 1024 * 1024);
                default: return (long)value;
            }
        }

        public void DownloadFree(uint DownloadID, string URL, int FileIndex, string ZopsterData, string Referrer,
                                 string CallerID, string MoreData, object unused)
        {
            var client = new CookieWebClient { Referer = Referrer };
            try
            {
                Host.Status(DownloadID, "Opening page");
                string page = client.Get(URL);
                if (Text.Contains(page, "File not found"))
                {
                    Host.DownloadError(DownloadID, 1, "File not found", 0);
                    return;
                }
                int wait;
                if (int.TryParse(Text.Match(page, @"var\s+wait\s*=\s*(\d+)"), out wait) && wait > 0)
                {
                    Host.WaitTime(DownloadID, wait);
                    for (int left = wait; left > 0 && Host.IsDownloadActive(DownloadID); left--)
                        Thread.Sleep(1000);
                }
                if (!Host.IsDownloadActive(DownloadID)) return;
                NameValueCollection form = Text.FormInputs(Text.Match(page, @"(<form[^>]*id=""free"".*?</form>)"));
                string captcha = Text.Match(page, @"<img[^>]*id=""captcha""[^>]*src=""([^""]+)""");
                if (captcha.Length > 0)
                {
                    string image = Host.TempFilePath("cap");
                    client.DownloadFile(Text.Absolute(URL, captcha), image);
                    int result;
                    string code = Host.SolveCaptcha(DownloadID, image, true, out result);
                    if (code.Length == 0)
                    {
                        Host.DownloadBlocked(DownloadID, "No captcha answer", 60);
                        return;
                    }
                    form["captcha"] = code;
                }
                string answer = client.PostForm(URL, form);
                string link = Text.Match(answer, @"<a[^>]*id=""download""[^>]*href=""([^""]+)""");
                if (link.Length == 0)
                {
                    Host.PremiumRequired(DownloadID, "Only premium users can download this file", 2, 0);
                    return;
                }
                Host.UpdateDownloadInfo(DownloadID, "<DownloadInfo><Url>" + Escape(link) + "</Url><Cookies>" +
                                                    Escape(client.CookieValue(URL, "session")) + "</Cookies></DownloadInfo>");
            }
            catch (Exception e)
            {
                Host.DownloadError(DownloadID, 2, e.Message, 300);
            }
        }

        public void DownloadPremium(uint DownloadID, string URL, string Username, string Password, int FileIndex,
                                    string ZopsterData, string Referrer, string CallerID, string MoreData,
                                    string AccountExtraData, object unused)
        {
            var client = Login(Username, Password);
            if (client == null)
            {
                Host.DownloadError(DownloadID, 3, "Login failed", 0);
                return;
            }
            try
            {
                string page = client.Get(URL);
                string link = Text.Match(page, @"<a[^>]*id=""premium-download""[^>]*href=""([^""]+)""");
                if (link.Length == 0) Host.DownloadError(DownloadID, 4, "No premium link", 60);
                else Host.UpdateDownloadInfo(DownloadID, "<DownloadInfo><Url>" + Escape(link) + "</Url></DownloadInfo>");
            }
            catch (Exception e)
            {
                Host.DownloadError(DownloadID, 2, e.Message, 300);
            }
        }

        public void Download(uint DownloadID, string URL, int FileIndex, string ZopsterData, string Referrer,
                             string CallerID, string MoreData, string AccountInfoXml, object unused)
        {
            string user = Text.Match(AccountInfoXml, "<Username>([^<]*)</Username>");
            string password = Text.Match(AccountInfoXml, "<Password>([^<]*)</Password>");
            if (user.Length > 0)
                DownloadPremium(DownloadID, URL, user, password, FileIndex, ZopsterData, Referrer, CallerID, MoreData, "", null);
            else
                DownloadFree(DownloadID, URL, FileIndex, ZopsterData, Referrer, CallerID, MoreData, null);
        }
    }

    // The same service with the lightest check a zopster makes: an ordinal
    // substring test. Measures the call itself rather than the zopster's work.
    public class plain
    {
        public bool IsRelevant(string URL, object unused1, object unused2)
        {
            return URL != null && URL.Contains("files.example.com");
        }
    }
}
