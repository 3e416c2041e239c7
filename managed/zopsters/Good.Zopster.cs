// A well-behaved zopster for the end-to-end tests and the load benchmarks.
// Its free download walks through every kind of report a real one makes.
using System;

namespace ZopsterNamespace
{
    public class goodzopster
    {
        public string GetZopsterID() { return "6F1C2A10-3B4D-4E5F-8A9B-0C1D2E3F4A5B"; }
        public string GetName() { return "Good Zopster"; }
        public string GetVersion() { return "1.2.3.4"; }
        public string GetRegEx() { return @"https?://(www\.)?good\.example/file/\w+"; }
        public string GetTOSLink() { return "http://good.example/tos"; }
        public string GetHomepage() { return "good.example"; }
        public string GetPremiumPage() { return "http://good.example/premium"; }
        public bool IsUseCompatibleView() { return true; }
        public int GetMaxConcurrentFreeDownloads() { return 2; }
        public int GetMaxConcurrentPremiumDownloads() { return 8; }
        public int GetPremiumType() { return 3; }
        public string GetIconBuffer() { return "AAABAAEAEBA="; }
        public string GetIconURL() { return ""; }

        public bool IsRelevant(string URL, object unused1, object unused2)
        {
            return URL != null && URL.StartsWith("http://good.example/file/", StringComparison.Ordinal);
        }
        public bool IsUseInVerify() { return true; }
        public bool IsUseInTrigger() { return false; }
        public bool IsSkipLinksInSite() { return true; }

        public string _GetAccountInfo(string Username, string Password, object unused)
        {
            return "<Account><User>" + Username + "</User></Account>";
        }

        public void DownloadFree(uint DownloadID, string URL, int FileIndex, string ZopsterData, string Referrer,
                                 string CallerID, string MoreData, object unused)
        {
            // The host marks the download active once it has its answer back:
            // until then this thread waits, so the caller never does.
            for (int i = 0; i < 3000 && !RevividAzado.Host.IsDownloadActive(DownloadID); ++i)
                System.Threading.Thread.Sleep(10);
            RevividAzado.Host.Status(DownloadID, "Connecting to " + URL);
            RevividAzado.Host.WaitTime(DownloadID, 30);
            int result;
            string code = RevividAzado.Host.SolveCaptcha(DownloadID, "captcha.png", true, out result);
            RevividAzado.Host.UpdateDownloadInfo(DownloadID,
                "<Info><Code>" + code + "</Code><Result>" + result + "</Result><FileIndex>" + FileIndex +
                "</FileIndex><ZopsterData>" + ZopsterData + "</ZopsterData><Referrer>" + Referrer +
                "</Referrer><CallerID>" + CallerID + "</CallerID><MoreData>" + MoreData +
                "</MoreData></Info>");
            RevividAzado.Host.DownloadError(DownloadID, 3, "Captcha rejected", 60);
        }

        public void DownloadPremium(uint DownloadID, string URL, string Username, string Password, int FileIndex,
                                    string ZopsterData, string Referrer, string CallerID, string MoreData,
                                    string AccountExtraData, object unused)
        {
            RevividAzado.Host.UpdateDownloadInfo(DownloadID,
                "<Premium><User>" + Username + "</User><Password>" + Password + "</Password><Extra>" +
                AccountExtraData + "</Extra><FileIndex>" + FileIndex + "</FileIndex></Premium>");
        }
    }
}
