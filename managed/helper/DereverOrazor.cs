// The helper executable that runs one zopster request out of the host
// process. Started with one argument, a GUID text, it serves IZopsterInterface
// at "net.pipe://localhost/<guid>" (the socket "<guid>.sock" in the private
// runtime folder), announces readiness by setting the event named by the
// GUID, takes one request, runs it on the zopster library named in it, answers
// (request-reply only) and ends. Zopster reports go to the plug-in's service
// through ZOPInterface.
using System;
using System.IO;
using System.Reflection;

// Both helper executables, the plain one and the one for zopsters that ask for
// the compatible view, are built from these same sources.
// Its version attributes are generated from the top CMakeLists.txt.
[assembly: AssemblyTitle("ZOPsters helper")]

namespace DereverOrazor
{
    public static class Program
    {
        const string Contract = "IZopsterInterface";
        // The plug-in connects at once after the event is set; a helper whose
        // caller has given up does not wait for ever.
        const int IdleMs = 60000;
        const int RequestLimit = 1048576;

        [STAThread]
        public static int Main(string[] args)
        {
            try
            {
                if (args.Length < 1 || !RuntimeFolder.IsPlainName(args[0])) return 2;
                string folder = RuntimeFolder.Find();
                if (folder == null) return 3;
                using (Endpoint endpoint = Endpoint.Open(folder, args[0]))
                {
                    if (endpoint == null) return 4;
                    AppDomain.CurrentDomain.AssemblyResolve += ZopsterLibrary.Resolve;
                    return Serve(endpoint) ? 0 : 5;
                }
            }
            catch (Exception)
            {
                return 6;
            }
        }

        // One request, after any number of requests this helper cannot take
        // (answered with a fault).
        static bool Serve(Endpoint endpoint)
        {
            int connection = endpoint.AcceptOne(IdleMs);
            if (connection < 0) return false;
            try
            {
                while (true)
                {
                    string xml = Frames.Read(connection, RequestLimit, IdleMs);
                    Envelope request = xml == null ? null : Envelope.Parse(xml);
                    if (request == null) return false;
                    if (request.Action == Envelope.Namespace + Contract + "/InvokeZopsterAsync")
                    {
                        Native.close(connection);
                        connection = -1;
                        Run(request);
                        return true;
                    }
                    if (request.Action == Envelope.Namespace + Contract + "/InvokeZopster")
                    {
                        string result;
                        int code = Run(request, out result);
                        Envelope answer = Envelope.ResponseTo(request).Add("InvokeZopsterResult", code).Add("Result", result);
                        // A caller that gave up has closed the connection;
                        // the answer then goes nowhere.
                        Frames.Write(connection, answer.Serialize());
                        return true;
                    }
                    if (!Frames.Write(connection, Envelope.Fault("Unknown action: " + request.Action).Serialize()))
                        return false;
                }
            }
            finally
            {
                if (connection >= 0) Native.close(connection);
            }
        }

        static void Run(Envelope request)
        {
            string ignored;
            Run(request, out ignored);
        }

        static int Run(Envelope request, out string result)
        {
            return ZopsterLibrary.Invoke(request.Get("ZopsterName"), request.Get("ZopsterPath"),
                                         request.Get("FunctionName"), request.Get("XmlParams"), out result);
        }
    }

    // The helper's own address: the lock that makes it the only server of the
    // GUID, the listening socket, and the readiness marker.
    sealed class Endpoint : IDisposable
    {
        readonly string basePath;
        readonly string eventPath;
        int lockFd;
        int listenFd = -1;

        Endpoint(string folder, string guid, int lockFd)
        {
            basePath = folder + "/" + guid.ToLowerInvariant();
            eventPath = folder + "/" + guid + ".set";
            this.lockFd = lockFd;
        }

        // Null when another process serves this GUID or the socket cannot be
        // made; on success the event is set.
        public static Endpoint Open(string folder, string guid)
        {
            string lockPath = folder + "/" + guid.ToLowerInvariant() + ".lock";
            int fd = Native.open(lockPath, Native.O_RDWR | Native.O_CREAT | Native.O_NOFOLLOW | Native.O_CLOEXEC,
                                 Convert.ToInt32("600", 8));
            if (fd < 0) return null;
            if (Native.flock(fd, Native.LOCK_EX | Native.LOCK_NB) != 0)
            {
                Native.close(fd);
                return null;
            }
            var endpoint = new Endpoint(folder, guid, fd);
            if (!endpoint.Listen())
            {
                endpoint.Dispose();
                return null;
            }
            int marker = Native.open(endpoint.eventPath, Native.O_RDWR | Native.O_CREAT | Native.O_NOFOLLOW | Native.O_CLOEXEC,
                                     Convert.ToInt32("600", 8));
            if (marker < 0)
            {
                endpoint.Dispose();
                return null;
            }
            Native.close(marker);
            return endpoint;
        }

        bool Listen()
        {
            string socketPath = basePath + ".sock";
            Native.unlink(socketPath);  // left by a dead server: the lock is ours now
            listenFd = Native.socket(Native.AF_UNIX, Native.SOCK_STREAM | Native.SOCK_CLOEXEC, 0);
            return listenFd >= 0 && Native.Bind(listenFd, socketPath) && Native.listen(listenFd, 4) == 0;
        }

        // The first connection of this user within timeoutMs; the address is
        // given up once it has one. -1 when none came.
        public int AcceptOne(int timeoutMs)
        {
            DateTime deadline = DateTime.UtcNow.AddMilliseconds(timeoutMs);
            while (true)
            {
                int left = (int)(deadline - DateTime.UtcNow).TotalMilliseconds;
                if (left <= 0 || !Native.WaitReadable(listenFd, left)) return -1;
                int connection = Native.Accept(listenFd);
                if (connection < 0) continue;
                if (Native.PeerIsSameUser(connection))
                {
                    StopListening();
                    return connection;
                }
                Native.close(connection);
            }
        }

        void StopListening()
        {
            if (listenFd < 0) return;
            Native.close(listenFd);
            listenFd = -1;
            Native.unlink(basePath + ".sock");
        }

        // Every name in the runtime folder is a fresh GUID, so the lock file
        // goes too (removed while still held): left behind, one file per
        // request would pile up there.
        public void Dispose()
        {
            StopListening();
            Native.unlink(eventPath);
            if (lockFd < 0) return;
            Native.unlink(basePath + ".lock");
            Native.close(lockFd);
            lockFd = -1;
        }
    }
}
