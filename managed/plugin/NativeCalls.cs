// Internal calls registered by the plug-in module when it starts the runtime.
// Texts coming back are stored through out parameters by the native side.
// The native side forwards each to the bridge table, or answers as if the host
// interface were unavailable when no table is registered.
using System.Runtime.CompilerServices;

namespace VOzereZuvadera
{
    internal static class NativeCalls
    {
        [MethodImpl(MethodImplOptions.InternalCall)] internal static extern void RequestNewURL(string URL);
        [MethodImpl(MethodImplOptions.InternalCall)] internal static extern void RequestNewUrlXml(string XmlRequest);
        [MethodImpl(MethodImplOptions.InternalCall)] internal static extern void UpdateDownloadInfo(uint DownloadID, string XmlRequest);
        [MethodImpl(MethodImplOptions.InternalCall)] internal static extern void UpdateAccountInfo(string ZopsterID, string AccountXmlInfo);
        [MethodImpl(MethodImplOptions.InternalCall)] internal static extern void HandleUrlListXml(string UrlListXml);
        [MethodImpl(MethodImplOptions.InternalCall)] internal static extern void SendFileInformation(string FileInfoXml);
        [MethodImpl(MethodImplOptions.InternalCall)] internal static extern void ReportToServer(string ReportInfoXml);
        [MethodImpl(MethodImplOptions.InternalCall)] internal static extern void SendBrowserSnapshot(string SnapshotXml);
        [MethodImpl(MethodImplOptions.InternalCall)] internal static extern void DownloadBlocked(uint DownloadID, string ErrorReason, int TimeToRetry);
        [MethodImpl(MethodImplOptions.InternalCall)] internal static extern void DownloadError(uint DownloadID, uint ZopsterError, string ErrorReason, int TimeToRetry);
        [MethodImpl(MethodImplOptions.InternalCall)] internal static extern void PremiumRequired(uint DownloadID, string ErrorDescription, int PremType, int TimeToRetry);
        [MethodImpl(MethodImplOptions.InternalCall)] internal static extern void UpdateDownloadStatus(uint DownloadID, string StatusText);
        [MethodImpl(MethodImplOptions.InternalCall)] internal static extern void UpdateDownloadWaitTime(uint DownloadID, int WaitTime);
        [MethodImpl(MethodImplOptions.InternalCall)] internal static extern int HandleCaptcha(uint DownloadID, string ImageName, int bEnableReloadImage, out string Code);
        [MethodImpl(MethodImplOptions.InternalCall)] internal static extern int IsDownloadActive(uint DownloadID);
        [MethodImpl(MethodImplOptions.InternalCall)] internal static extern void GetTempFilePath(string Prefix, out string Path);
        [MethodImpl(MethodImplOptions.InternalCall)] internal static extern void TraceLog(string Line);
    }
}
