// The callback object inside a helper process. It has the names and
// signatures of the plug-in's in-process ZOPInterface, so the zopster tools
// library finds it by name and zopster code reports the same way in both
// places; here every report is one request-reply call to the plug-in's
// IZOPInterface service. Calls from several threads share one connection,
// one call at a time, so the reports of one helper reach the host in the
// order they were made. When the service cannot be reached a report is
// dropped and queries answer as if the host were away.
using System;
using System.Globalization;
using DereverOrazor;

public class ZOPInterface
{
    const string Contract = "IZOPInterface";
    const string DefaultAddress = "net.pipe://localhost/ZOPInterfaceServer";
    const string AddressPrefix = "net.pipe://localhost/";
    // The plug-in instance that launched this helper names its service here;
    // a helper started by hand reports to the default address.
    const string AddressVariable = "ZOP_INTERFACE_ADDRESS";
    const int AnswerLimit = 1048576;
    // The host may hold a report for as long as a person takes over a captcha;
    // a host that never answers does not keep the helper for ever.
    const int AnswerTimeoutMs = 600000;

    static readonly object gate = new object();
    static int connection = -1;

    public ZOPInterface() { }

    // The answer, or null when the service could not be reached or the
    // connection broke (the next call connects again).
    static Envelope Call(Envelope request)
    {
        lock (gate)
        {
            if (connection < 0) connection = Connect();
            if (connection < 0) return null;
            Envelope answer = null;
            if (Frames.Write(connection, request.Serialize()))
            {
                string xml = Frames.Read(connection, AnswerLimit, -1);
                answer = xml == null ? null : Envelope.Parse(xml);
            }
            if (answer == null)
            {
                Native.close(connection);
                connection = -1;
            }
            return answer == null || answer.IsFault ? null : answer;
        }
    }

    // The socket name of the service address: the prefix compared without
    // regard to case, the name lower-cased; an address of another form
    // falls back to the default.
    static string ServiceName()
    {
        string address = Environment.GetEnvironmentVariable(AddressVariable);
        if (string.IsNullOrEmpty(address) || address.Length <= AddressPrefix.Length ||
            string.Compare(address, 0, AddressPrefix, 0, AddressPrefix.Length, StringComparison.OrdinalIgnoreCase) != 0 ||
            !RuntimeFolder.IsPlainName(address.Substring(AddressPrefix.Length)))
            address = DefaultAddress;
        return address.Substring(AddressPrefix.Length).ToLowerInvariant();
    }

    static int Connect()
    {
        string folder = RuntimeFolder.Find();
        if (folder == null) return -1;
        int fd = Native.socket(Native.AF_UNIX, Native.SOCK_STREAM | Native.SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (Native.Connect(fd, folder + "/" + ServiceName() + ".sock") && Native.PeerIsSameUser(fd) &&
            Native.SetReceiveTimeout(fd, AnswerTimeoutMs))
            return fd;
        Native.close(fd);
        return -1;
    }

    static Envelope Request(string operation) { return Envelope.Request(Contract, operation); }

    static bool ParseInt(string text, out int value)
    {
        return int.TryParse(text, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out value);
    }

    // Not offered to helper processes.
    public void RequestURL(string URL) { }
    public void HandleUrlListXml(string UrlListXml) { }

    public void RequestUrlXml(string XmlRequest) { Call(Request("RequestUrlXml").Add("p", XmlRequest)); }

    public void UpdateDownloadInfo(uint DownloadID, string XmlRequest)
    {
        Call(Request("UpdateDownloadInfo").Add("DownloadID", DownloadID).Add("XmlString", XmlRequest));
    }

    public void UpdateAccountInfo(string ZopsterID, string AccountXmlInfo)
    {
        Call(Request("UpdateAccountInfo").Add("m_ZopsterID", ZopsterID).Add("XmlAcc", AccountXmlInfo));
    }

    public void SendFileInformation(string FileInfoXml) { Call(Request("SendFileInformation").Add("InfoXML", FileInfoXml)); }
    public void ReportToServer(string ReportInfoXml) { Call(Request("ReportToServer").Add("XmlString", ReportInfoXml)); }
    public void SendBrowserSnapshot(string SnapshotXml) { Call(Request("SendBrowserSnapshot").Add("SnapshotXml", SnapshotXml)); }

    public void DownloadBlocked(uint DownloadID, string ErrorReason, int TimeToRetry)
    {
        Call(Request("DownloadBlocked").Add("DownloadID", DownloadID).Add("ErrorReason", ErrorReason)
             .Add("TimeToRetry", TimeToRetry));
    }

    public void DownloadError(uint DownloadID, uint ZopsterError, string ErrorReason, int TimeToRetry)
    {
        Call(Request("DownloadError").Add("DownloadID", DownloadID).Add("ZopsterErr", ZopsterError)
             .Add("ErrorReason", ErrorReason).Add("TimeToRetry", TimeToRetry));
    }

    public void PremiumRequired(uint DownloadID, string ErrorDescription, int PremType, int TimeToRetry)
    {
        Call(Request("PremiumRequired").Add("DownloadID", DownloadID).Add("ErrorDescription", ErrorDescription)
             .Add("PremType", PremType).Add("TimeToRetry", TimeToRetry));
    }

    public void UpdateDownloadStatus(uint DownloadID, string StatusText)
    {
        Call(Request("UpdateDownloadStatus").Add("DownloadID", DownloadID).Add("StatusText", StatusText));
    }

    public void UpdateDownloadWaitTime(uint DownloadID, int WaitTime)
    {
        Call(Request("UpdateDownloadWaitTime").Add("DownloadID", DownloadID).Add("WaitTime", WaitTime));
    }

    // Code receives the host's answer text; without the service it is empty
    // and the result is 1, as in process without the host's interface.
    public int HandleCaptcha(uint DownloadID, string ImageName, ref string Code, bool bEnableReloadImage)
    {
        Envelope answer = Call(Request("HandleCaptcha").Add("DownloadID", DownloadID).Add("ImagePath", ImageName)
                               .Add("Code", Code).Add("bEnableReloadImage", bEnableReloadImage));
        int result;
        if (answer == null || !ParseInt(answer.Get("HandleCaptchaResult"), out result))
        {
            Code = "";
            return 1;
        }
        Code = answer.Get("Code") ?? "";
        return result;
    }

    public bool IsDownloadActive(uint DownloadID)
    {
        Envelope answer = Call(Request("IsDownloadActive").Add("DownloadID", DownloadID));
        return answer != null && answer.Get("IsDownloadActiveResult") == "true";
    }

    public string GetTempFilePath(string Prefix)
    {
        Envelope answer = Call(Request("GetTempFilePath").Add("p", Prefix));
        return answer == null ? "" : answer.Get("GetTempFilePathResult") ?? "";
    }

    public void TraceLog(string Line) { Call(Request("TraceLog").Add("p", Line)); }
}
