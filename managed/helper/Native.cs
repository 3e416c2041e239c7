// The few libc calls the helper needs for its local sockets, lock and
// readiness files. Plain system calls start in a few milliseconds, where the
// framework's first socket reads the machine configuration first.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace DereverOrazor
{
    static class Native
    {
        const string Libc = "libc";

        public const int AF_UNIX = 1;
        public const int SOCK_STREAM = 1;
        public const int SOCK_CLOEXEC = 0x80000;
        public const int SOL_SOCKET = 1;
        public const int SO_PEERCRED = 17;
        const int SO_RCVTIMEO = 20;
        public const int MSG_NOSIGNAL = 0x4000;
        public const int O_RDWR = 2;
        public const int O_CREAT = 0x40;
        public const int O_NOFOLLOW = 0x20000;
        public const int O_CLOEXEC = 0x80000;
        public const int O_RDONLY = 0;
        public const int LOCK_SH = 1;
        public const int LOCK_EX = 2;
        public const int LOCK_NB = 4;
        public const short POLLIN = 1;
        public const int EINTR = 4;
        const int AT_FDCWD = -100;
        const int AT_SYMLINK_NOFOLLOW = 0x100;
        const uint STATX_BASIC_STATS = 0x7ff;

        [StructLayout(LayoutKind.Sequential)]
        public struct PollFd
        {
            public int fd;
            public short events;
            public short revents;
        }

        [DllImport(Libc, SetLastError = true)] public static extern int socket(int domain, int type, int protocol);
        [DllImport(Libc, SetLastError = true)] static extern int bind(int fd, byte[] addr, int len);
        [DllImport(Libc, SetLastError = true)] static extern int connect(int fd, byte[] addr, int len);
        [DllImport(Libc, SetLastError = true)] public static extern int listen(int fd, int backlog);
        [DllImport(Libc, SetLastError = true)] static extern int accept4(int fd, IntPtr addr, IntPtr len, int flags);
        [DllImport(Libc, SetLastError = true)] static extern IntPtr recv(int fd, IntPtr buf, UIntPtr len, int flags);
        [DllImport(Libc, SetLastError = true)] static extern IntPtr send(int fd, IntPtr buf, UIntPtr len, int flags);
        [DllImport(Libc, SetLastError = true)] static extern int setsockopt(int fd, int level, int name, long[] val, int len);
        [DllImport(Libc, SetLastError = true)] static extern int getsockopt(int fd, int level, int name, byte[] val, ref int len);
        [DllImport(Libc, SetLastError = true)] static extern int poll([In, Out] PollFd[] fds, UIntPtr n, int timeout);
        [DllImport(Libc, SetLastError = true)] public static extern int close(int fd);
        [DllImport(Libc, SetLastError = true)] public static extern int open(string path, int flags, int mode);
        [DllImport(Libc, SetLastError = true)] public static extern int flock(int fd, int op);
        [DllImport(Libc, SetLastError = true)] public static extern int unlink(string path);
        [DllImport(Libc, SetLastError = true)] public static extern int mkdir(string path, int mode);
        [DllImport(Libc)] public static extern uint geteuid();
        [DllImport(Libc, SetLastError = true)] static extern int statx(int dirfd, string path, int flags, uint mask, byte[] buf);

        public static int Errno { get { return Marshal.GetLastWin32Error(); } }

        // sockaddr_un for a path; null when the path does not fit.
        static byte[] UnixAddress(string path)
        {
            byte[] name = Encoding.UTF8.GetBytes(path);
            if (name.Length >= 108) return null;
            var addr = new byte[110];
            addr[0] = AF_UNIX;
            Buffer.BlockCopy(name, 0, addr, 2, name.Length);
            return addr;
        }

        public static bool Bind(int fd, string path)
        {
            byte[] addr = UnixAddress(path);
            return addr != null && bind(fd, addr, addr.Length) == 0;
        }

        public static bool Connect(int fd, string path)
        {
            byte[] addr = UnixAddress(path);
            if (addr == null) return false;
            while (true)
            {
                if (connect(fd, addr, addr.Length) == 0) return true;
                if (Errno != EINTR) return false;
            }
        }

        // Waits at most timeoutMs for the descriptor to become readable.
        public static bool WaitReadable(int fd, int timeoutMs)
        {
            var fds = new[] { new PollFd { fd = fd, events = POLLIN } };
            while (true)
            {
                int n = poll(fds, (UIntPtr)1, timeoutMs);
                if (n > 0) return true;
                if (n == 0 || Errno != EINTR) return false;
            }
        }

        public static int Accept(int fd)
        {
            while (true)
            {
                int c = accept4(fd, IntPtr.Zero, IntPtr.Zero, SOCK_CLOEXEC);
                if (c >= 0 || Errno != EINTR) return c;
            }
        }

        // Fills buf[0..count) unless the peer goes first.
        public static bool ReadExactly(int fd, byte[] buf, int count) { return Transfer(fd, buf, count, false); }

        // A peer that has gone yields false, never a signal.
        public static bool WriteAll(int fd, byte[] buf) { return Transfer(fd, buf, buf.Length, true); }

        static bool Transfer(int fd, byte[] buf, int count, bool sending)
        {
            GCHandle pin = GCHandle.Alloc(buf, GCHandleType.Pinned);
            try
            {
                IntPtr at = pin.AddrOfPinnedObject();
                int done = 0;
                while (done < count)
                {
                    var left = (UIntPtr)(count - done);
                    long n = (long)(sending ? send(fd, at + done, left, MSG_NOSIGNAL) : recv(fd, at + done, left, 0));
                    if (n < 0 && Errno == EINTR) continue;
                    if (n <= 0) return false;
                    done += (int)n;
                }
                return true;
            }
            finally
            {
                pin.Free();
            }
        }

        // Receives that wait longer fail (struct timeval { long sec; long usec; }).
        public static bool SetReceiveTimeout(int fd, int timeoutMs)
        {
            var tv = new long[] { timeoutMs / 1000, (timeoutMs % 1000) * 1000L };
            return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, tv, 16) == 0;
        }

        // struct ucred { pid_t pid; uid_t uid; gid_t gid; }
        public static bool PeerIsSameUser(int fd)
        {
            var cred = new byte[12];
            int len = cred.Length;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, ref len) != 0 || len < 8) return false;
            return BitConverter.ToUInt32(cred, 4) == geteuid();
        }

        // A real folder (not a link) of this user, closed to group and others.
        public static bool IsPrivateFolder(string path)
        {
            var stx = new byte[256];
            if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, stx) != 0) return false;
            uint uid = BitConverter.ToUInt32(stx, 20);
            int mode = BitConverter.ToUInt16(stx, 28);
            return (mode & 0xF000) == 0x4000 && uid == geteuid() && (mode & 0x3F) == 0;
        }
    }
}
