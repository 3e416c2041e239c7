// One message on a local socket: a 4-byte little-endian length, then that
// many bytes of UTF-8. The helpers speak it to the plug-in's services, and the
// compiler worker to the plug-in over its standard input and output.
using System;
using System.Text;

namespace DereverOrazor
{
    static class Frames
    {
        // Null when the peer has gone, the length exceeds maxSize, or nothing
        // arrives within timeoutMs (negative: the socket's own receive
        // time-out applies).
        public static string Read(int fd, int maxSize, int timeoutMs)
        {
            if (timeoutMs >= 0 && !Native.WaitReadable(fd, timeoutMs)) return null;
            var header = new byte[4];
            if (!Native.ReadExactly(fd, header, 4)) return null;
            uint length = BitConverter.ToUInt32(header, 0);
            if (length > (uint)maxSize) return null;
            var payload = new byte[length];
            if (length > 0 && !Native.ReadExactly(fd, payload, (int)length)) return null;
            return Encoding.UTF8.GetString(payload);
        }

        public static bool Write(int fd, string xml)
        {
            byte[] payload = Encoding.UTF8.GetBytes(xml);
            var frame = new byte[4 + payload.Length];
            BitConverter.GetBytes((uint)payload.Length).CopyTo(frame, 0);
            Buffer.BlockCopy(payload, 0, frame, 4, payload.Length);
            return Native.WriteAll(fd, frame);
        }
    }
}
