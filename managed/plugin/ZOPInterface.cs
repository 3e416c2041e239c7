// The callback object zopsters report through. Every operation is one call
// into the native bridge; texts cross as managed strings and the native side
// makes the UTF-16 copies that live for that one call.
using VOzereZuvadera;

public class ZOPInterface
{
    public ZOPInterface() { }

    public void RequestURL(string URL) { NativeCalls.RequestNewURL(URL); }
    public void RequestUrlXml(string XmlRequest) { NativeCalls.RequestNewUrlXml(XmlRequest); }
    public void UpdateDownloadInfo(uint DownloadID, string XmlRequest) { NativeCalls.UpdateDownloadInfo(DownloadID, XmlRequest); }
    public void UpdateAccountInfo(string ZopsterID, string AccountXmlInfo) { NativeCalls.UpdateAccountInfo(ZopsterID, AccountXmlInfo); }
    public void HandleUrlListXml(string UrlListXml) { NativeCalls.HandleUrlListXml(UrlListXml); }
    public void SendFileInformation(string FileInfoXml) { NativeCalls.SendFileInformation(FileInfoXml); }
    public void ReportToServer(string ReportInfoXml) { NativeCalls.ReportToServer(ReportInfoXml); }
    public void SendBrowserSnapshot(string SnapshotXml) { NativeCalls.SendBrowserSnapshot(SnapshotXml); }

    public void DownloadBlocked(uint DownloadID, string ErrorReason, int TimeToRetry)
    {
        NativeCalls.DownloadBlocked(DownloadID, ErrorReason, TimeToRetry);
    }

    public void DownloadError(uint DownloadID, uint ZopsterError, string ErrorReason, int TimeToRetry)
    {
        NativeCalls.DownloadError(DownloadID, ZopsterError, ErrorReason, TimeToRetry);
    }

    public void PremiumRequired(uint DownloadID, string ErrorDescription, int PremType, int TimeToRetry)
    {
        NativeCalls.PremiumRequired(DownloadID, ErrorDescription, PremType, TimeToRetry);
    }

    public void UpdateDownloadStatus(uint DownloadID, string StatusText) { NativeCalls.UpdateDownloadStatus(DownloadID, StatusText); }
    public void UpdateDownloadWaitTime(uint DownloadID, int WaitTime) { NativeCalls.UpdateDownloadWaitTime(DownloadID, WaitTime); }

    // The host answers into a 100-character buffer; Code receives its text.
    // The value Code held on entry is not sent anywhere.
    public int HandleCaptcha(uint DownloadID, string ImageName, ref string Code, bool bEnableReloadImage)
    {
        string answer;
        int result = NativeCalls.HandleCaptcha(DownloadID, ImageName, bEnableReloadImage ? 1 : 0, out answer);
        Code = answer;
        return result;
    }

    public bool IsDownloadActive(uint DownloadID) { return NativeCalls.IsDownloadActive(DownloadID) != 0; }
    public string GetTempFilePath(string Prefix)
    {
        string path;
        NativeCalls.GetTempFilePath(Prefix, out path);
        return path;
    }
    public void TraceLog(string Line) { NativeCalls.TraceLog(Line); }
}
