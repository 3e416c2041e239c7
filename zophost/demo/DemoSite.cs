// The zopster of the demo file host (zopdemo-site). It shows the whole
// contract on a real site: file page, free download with waiting time and
// captcha, premium login, account page, file information.
using System;
using System.Collections.Specialized;
using System.IO;
using System.Net;
using System.Security;
using System.Threading;
using RevividAzado;

namespace ZopsterNamespace
{
    public class demosite
    {
        // Error numbers this zopster reports through DownloadError.
        const uint ErrorFileNotFound = 1;
        const uint ErrorWrongCaptcha = 2;
        const uint ErrorSite = 3;
        const uint ErrorLogin = 4;

        const string LinkPattern = @"^https?://(127\.0\.0\.1|localhost)(:\d+)?/file/\w+$";

        public string GetZopsterID() { return "D3E05173-0DE1-4C0A-9A5E-2B7C11F0A001"; }
        public string GetName() { return "Demo file host"; }
        public string GetVersion() { return "1.0.0.2"; }
        public string GetRegEx() { return LinkPattern; }
        public string GetTOSLink() { return "http://127.0.0.1/tos"; }
        public string GetHomepage() { return "127.0.0.1"; }
        public string GetPremiumPage() { return "http://127.0.0.1/account"; }
        public bool IsUseCompatibleView() { return false; }
        public int GetMaxConcurrentFreeDownloads() { return 2; }
        public int GetMaxConcurrentPremiumDownloads() { return 4; }
        public int GetPremiumType() { return 1; }
        public string GetIconBuffer() { return ""; }
        public string GetIconURL() { return ""; }

        public bool IsRelevant(string URL, object unused1, object unused2)
        {
            return URL != null && System.Text.RegularExpressions.Regex.IsMatch(URL, LinkPattern);
        }
        public bool IsUseInVerify() { return true; }
        public bool IsUseInTrigger() { return true; }
        public bool IsSkipLinksInSite() { return false; }

        static string Describe(Exception e)
        {
            return e.InnerException == null ? e.Message : e.Message + " (" + e.InnerException.Message + ")";
        }

        static string Escape(string text) { return SecurityElement.Escape(text ?? ""); }

        // The file page, or null when the site says the file is gone.
        static string FilePage(CookieWebClient web, string url)
        {
            try { return web.Get(url); }
            catch (WebException e)
            {
                var r = e.Response as HttpWebResponse;
                if (r != null && r.StatusCode == HttpStatusCode.NotFound) return null;
                throw;
            }
        }

        static bool Login(CookieWebClient web, string pageUrl, string user, string password)
        {
            var fields = new NameValueCollection();
            fields["user"] = user;
            fields["password"] = password;
            string answer = web.PostForm(Text.Absolute(pageUrl, "/login"), fields);
            return !Text.Contains(answer, "class=\"error\"") && web.CookieValue(Text.Absolute(pageUrl, "/"), "session").Length > 0;
        }

        // Hands the final link to the host with everything it needs to fetch it.
        static void HandOver(uint id, CookieWebClient web, string pageUrl, string page, string linkPage)
        {
            string link = Text.Absolute(pageUrl, Text.Match(linkPage, "id=\"direct\" href=\"([^\"]+)\""));
            string cookies = web.Cookies.GetCookieHeader(new Uri(link));
            Host.UpdateDownloadInfo(id,
                "<DownloadInfo><Url>" + Escape(link) + "</Url>" +
                "<FileName>" + Escape(Text.Match(page, "<h1 id=\"name\">(.*?)</h1>")) + "</FileName>" +
                "<Cookies>" + Escape(cookies) + "</Cookies>" +
                "<Referer>" + Escape(pageUrl) + "</Referer>" +
                "<Headers><Header>X-Demo-Client: zopster</Header></Headers>" +
                "<Size>" + Text.Match(page, "id=\"size\">(\\d+)<") + "</Size>" +
                "<Sha256>" + Text.Match(page, "id=\"sha256\">([0-9a-f]+)<") + "</Sha256></DownloadInfo>");
        }

        public void DownloadFree(uint DownloadID, string URL, int FileIndex, string ZopsterData, string Referrer,
                                 string CallerID, string MoreData, object unused)
        {
            try
            {
                var web = new CookieWebClient();
                Host.Status(DownloadID, "Opening the file page");
                string page = FilePage(web, URL);
                if (page == null) { Host.DownloadError(DownloadID, ErrorFileNotFound, "File not found", 0); return; }

                Host.Status(DownloadID, "Asking for a free download");
                string free = web.Get(Text.Absolute(URL, Text.Match(page, "id=\"free\" href=\"([^\"]+)\"")));
                int wait = int.Parse(Text.Match(free, "id=\"wait\">(\\d+)<"));
                Host.WaitTime(DownloadID, wait);
                for (int s = 0; s < wait; s++)
                {
                    if (!Host.IsDownloadActive(DownloadID)) return;
                    Thread.Sleep(1000);
                }

                Host.Status(DownloadID, "Fetching the captcha");
                string image = Host.TempFilePath("captcha");
                if (image.Length == 0) image = Path.GetTempFileName();
                image = Path.ChangeExtension(image, ".png");
                web.DownloadFile(Text.Absolute(URL, Text.Match(free, "id=\"captcha\" src=\"([^\"]+)\"")), image);
                int result;
                string code = Host.SolveCaptcha(DownloadID, image, false, out result);
                try { File.Delete(image); } catch (IOException) { }
                if (code.Length == 0) { Host.DownloadError(DownloadID, ErrorWrongCaptcha, "No captcha answer", 0); return; }

                string form = Text.Match(free, "(<form id=\"go\".*?</form>)");
                NameValueCollection fields = Text.FormInputs(form);
                fields["code"] = code;
                string answer = web.PostForm(Text.Absolute(URL, Text.Attribute(form, "action")), fields);
                if (Text.Contains(answer, "Wrong captcha"))
                {
                    Host.DownloadError(DownloadID, ErrorWrongCaptcha, "Wrong captcha answer", 5);
                    return;
                }
                if (!Text.Contains(answer, "id=\"direct\""))
                {
                    Host.DownloadError(DownloadID, ErrorSite, "The site refused: " + Text.Match(answer, "class=\"error\">(.*?)<"), 60);
                    return;
                }
                HandOver(DownloadID, web, URL, page, answer);
            }
            catch (Exception e)
            {
                Host.DownloadError(DownloadID, ErrorSite, "Site error: " + Describe(e), 60);
            }
        }

        public void DownloadPremium(uint DownloadID, string URL, string Username, string Password, int FileIndex,
                                    string ZopsterData, string Referrer, string CallerID, string MoreData,
                                    string AccountExtraData, object unused)
        {
            try
            {
                var web = new CookieWebClient();
                Host.Status(DownloadID, "Logging in as " + Username);
                if (!Login(web, URL, Username, Password))
                {
                    Host.PremiumRequired(DownloadID, "Login failed: check the user name and password", GetPremiumType(), 0);
                    return;
                }
                string page = FilePage(web, URL);
                if (page == null) { Host.DownloadError(DownloadID, ErrorFileNotFound, "File not found", 0); return; }
                Host.Status(DownloadID, "Asking for the premium link");
                string answer = web.Get(Text.Absolute(URL, Text.Match(page, "id=\"premium\" href=\"([^\"]+)\"")));
                HandOver(DownloadID, web, URL, page, answer);
            }
            catch (Exception e)
            {
                Host.DownloadError(DownloadID, ErrorLogin, "Premium download failed: " + Describe(e), 60);
            }
        }

        public string _GetAccountInfo(string Username, string Password, object unused)
        {
            try
            {
                var web = new CookieWebClient();
                string site = SiteRoot();
                if (!Login(web, site, Username, Password))
                    return "<AccountInfo><Valid>0</Valid><Error>Login failed</Error></AccountInfo>";
                string page = web.Get(Text.Absolute(site, "/account"));
                return "<AccountInfo><Valid>1</Valid><User>" + Escape(Text.Match(page, "id=\"user\">(.*?)<")) +
                       "</User><Type>" + Escape(Text.Match(page, "id=\"type\">(.*?)<")) +
                       "</Type><Expires>" + Escape(Text.Match(page, "id=\"expires\">(.*?)<")) +
                       "</Expires><TrafficLeft>" + Text.Match(page, "id=\"traffic\">(\\d+)<") +
                       "</TrafficLeft></AccountInfo>";
            }
            catch (Exception e)
            {
                return "<AccountInfo><Valid>0</Valid><Error>" + Escape(e.Message) + "</Error></AccountInfo>";
            }
        }

        // Account requests carry no link, so the site's address comes from
        // the environment (the demo site's default port otherwise).
        static string SiteRoot()
        {
            string site = Environment.GetEnvironmentVariable("ZOPDEMO_SITE");
            return string.IsNullOrEmpty(site) ? "http://127.0.0.1:8765/" : site;
        }

        public void RequestFileInformation(string URL, string RequestID, string Ref, string CallerID, object unused)
        {
            string xml;
            try
            {
                var web = new CookieWebClient();
                string page = FilePage(web, URL);
                if (page == null)
                    xml = "<FileInformation><RequestID>" + Escape(RequestID) + "</RequestID><Url>" + Escape(URL) +
                          "</Url><Status>Offline</Status></FileInformation>";
                else
                    xml = "<FileInformation><RequestID>" + Escape(RequestID) + "</RequestID><Url>" + Escape(URL) +
                          "</Url><Status>Online</Status><FileName>" + Escape(Text.Match(page, "<h1 id=\"name\">(.*?)</h1>")) +
                          "</FileName><Size>" + Text.Match(page, "id=\"size\">(\\d+)<") + "</Size><Sha256>" +
                          Text.Match(page, "id=\"sha256\">([0-9a-f]+)<") + "</Sha256></FileInformation>";
            }
            catch (Exception e)
            {
                xml = "<FileInformation><RequestID>" + Escape(RequestID) + "</RequestID><Url>" + Escape(URL) +
                      "</Url><Status>Unknown</Status><Error>" + Escape(e.Message) + "</Error></FileInformation>";
            }
            Host.SendFileInformation(xml);
        }
    }
}
